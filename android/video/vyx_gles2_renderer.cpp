// OpenGL ES 2 renderer of picture overlays (see vyx_gles2.h).
#include "android/video/vyx_gles2.h"

#include <android/log.h>
#include <stdlib.h>
#include <string.h>

#include "android/vyx_log.h"

// Draws picture overlays as textured quads with OpenGL ES 2. VYX_GLES2_Renderer_create picks a
// kind by the overlay's format, builds its shader program and fills in the function pointers for
// that kind. VYX_GLES2_Renderer_use then sets up program, textures and vertex arrays once, and
// VYX_GLES2_Renderer_renderOverlay uploads the planes and draws for each picture. RGB kinds use
// one texture; YUV kinds use three and convert to RGB in the fragment shader. Rows are uploaded
// with their padding, which the texture coordinates cut off. GL work needs the renderer's context
// current, and reset must precede free if the GL objects are to be deleted.
#define SHADER_STRING(text) #text

namespace {

// The macro takes a single argument, so shader text may hold commas only inside parentheses: a
// declaration such as "float a, b;" would split it and fail to compile. The text also ends up on
// one line, which rules out preprocessor directives inside it.
const char kVertexShader[] = "precision highp float;\n" SHADER_STRING(
    varying highp vec2 vv2_Texcoord;
    attribute highp vec4 av4_Position;
    attribute highp vec2 av2_Texcoord;
    uniform mat4 um4_ModelViewProjection;
    void main() {
        // The vertex array supplies x and y only; GL fills in z = 0 and w = 1.
        gl_Position = um4_ModelViewProjection * av4_Position;
        vv2_Texcoord = av2_Texcoord.xy;
    });

const char kFragmentRgb[] = "precision highp float;\n" SHADER_STRING(
    varying highp vec2 vv2_Texcoord;
    uniform lowp sampler2D us2_SamplerX;
    void main() {
        // Alpha is fixed at 1, so the unused fourth byte of an RV32 pixel has no effect.
        gl_FragColor = vec4(texture2D(us2_SamplerX, vv2_Texcoord).rgb, 1);
    });

const char kFragmentYuv420p[] = "precision highp float;\n" SHADER_STRING(
    varying highp vec2 vv2_Texcoord;
    uniform mat3 um3_ColorConversion;
    uniform lowp sampler2D us2_SamplerX;
    uniform lowp sampler2D us2_SamplerY;
    uniform lowp sampler2D us2_SamplerZ;
    void main() {
        mediump vec3 yuv;
        lowp vec3 rgb;
        // Luma is taken as limited range, with black at 16, and chroma is centred on zero. White
        // at 235 gives (235 - 16) / 255 = 0.859, which the matrix factor 1.164 brings to about 1.
        yuv.x = (texture2D(us2_SamplerX, vv2_Texcoord).r - (16.0 / 255.0));
        yuv.y = (texture2D(us2_SamplerY, vv2_Texcoord).r - 0.5);
        yuv.z = (texture2D(us2_SamplerZ, vv2_Texcoord).r - 0.5);
        rgb = um3_ColorConversion * yuv;
        gl_FragColor = vec4(rgb, 1);
    });

// Each plane is loaded as luminance (low byte) and alpha (high byte).
const char kFragmentYuv444p10le[] = "precision highp float;\n" SHADER_STRING(
    varying highp vec2 vv2_Texcoord;
    uniform mat3 um3_ColorConversion;
    uniform lowp sampler2D us2_SamplerX;
    uniform lowp sampler2D us2_SamplerY;
    uniform lowp sampler2D us2_SamplerZ;
    void main() {
        mediump vec3 yuv;
        lowp vec3 rgb;
        vec4 x = texture2D(us2_SamplerX, vv2_Texcoord);
        vec4 y = texture2D(us2_SamplerY, vv2_Texcoord);
        vec4 z = texture2D(us2_SamplerZ, vv2_Texcoord);
        // Rebuilds the 10-bit sample from its two bytes, each of which GL scaled to 0..1. For 940
        // the low byte is 172 and the high byte 3: 172 + 3 * 256 = 940, and 940 / 1023 = 0.919
        // before the offset is taken off.
        yuv.x = (x.r * 255.0 + x.a * 255.0 * 256.0) / 1023.0 - (16.0 / 255.0);
        yuv.y = (y.r * 255.0 + y.a * 255.0 * 256.0) / 1023.0 - 0.5;
        yuv.z = (z.r * 255.0 + z.a * 255.0 * 256.0) / 1023.0 - 0.5;
        rgb = um3_ColorConversion * yuv;
        gl_FragColor = vec4(rgb, 1);
    });

// Stored by columns, as GL expects: each line below holds what one of Y, U and V adds to red,
// green and blue. Red is thus 1.164 * Y + 1.793 * V, and blue takes nothing from V.
const GLfloat kBt709[] = {
    1.164f, 1.164f, 1.164f,
    0.0f, -0.213f, 2.112f,
    1.793f, -0.533f, 0.0f,
};

// Laid out by columns like kBt709.
const GLfloat kBt601[] = {
    1.164f, 1.164f, 1.164f,
    0.0f, -0.392f, 2.017f,
    1.596f, -0.813f, 0.0f,
};

// Corners in triangle strip order: bottom left, bottom right, top left, top right. This order
// makes the triangles counterclockwise, GL's default front side; another order could have them
// culled, as VYX_GLES2_Renderer_setupGLES turns on back face culling.
const GLfloat kFullVertices[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
// Matches kFullVertices corner by corner with the vertical axis flipped: the first uploaded row is
// at t = 0 and belongs at the top of the screen.
const GLfloat kDefaultTexcoords[8] = {0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f};

// Logs why a compile or link failed. Short logs use the stack buffer, so a length of 20 needs no
// allocation while 200 does; if that allocation fails, nothing is printed.
void print_info_log(GLuint object, bool program)
{
    const char *label = program ? "Program" : "Shader";
    GLint len = 0;
    if (program)
        glGetProgramiv(object, GL_INFO_LOG_LENGTH, &len);
    else
        glGetShaderiv(object, GL_INFO_LOG_LENGTH, &len);
    if (len <= 0) {
        ALOGE("[GLES2][%s] empty info\n", label);
        return;
    }
    char small[32];
    char *buf = len <= (GLint)sizeof(small) ? small : (char *)malloc((size_t)len);
    if (!buf)
        return;
    // The capacity passed to GL is the real size of the buffer in use, which keeps the terminator
    // written below inside it.
    GLsizei cap = buf == small ? (GLsizei)sizeof(small) : len;
    if (program)
        glGetProgramInfoLog(object, cap, nullptr, buf);
    else
        glGetShaderInfoLog(object, cap, nullptr, buf);
    buf[cap - 1] = '\0';
    ALOGE("[GLES2][%s] error %s\n", label, buf);
    if (buf != small)
        free(buf);
}

// Accepts either of two formats; callers with a single format pass it twice.
bool check_format(VYX_GLES2_Renderer *r, SDL_VoutOverlay *overlay, const char *kind, uint32_t a, uint32_t b)
{
    if (overlay->format == a || overlay->format == b)
        return true;
    ALOGE("[%s] unexpected format %x\n", kind, overlay->format);
    return false;
}

// ---- the kinds ----

GLboolean rgb_use(VYX_GLES2_Renderer *r)
{
    ALOGI("use render rgb\n");
    // Rows follow each other at exactly the given pitch. With GL's default alignment of 4, an RV24
    // row of 5 pixels (15 bytes) would be read as 16 and the picture would slant.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glUseProgram(r->program);
    VYX_GLES2_checkError("glUseProgram");
    // Texture names are made once and kept in the renderer, so calling use again does not leak
    // them.
    if (r->plane_textures[0] == 0)
        glGenTextures(1, r->plane_textures);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, r->plane_textures[0]);
    // The default minifying filter wants mipmaps, which are never uploaded here, and the texture
    // would sample as black. Clamping is likewise required by ES 2 for sizes that are not powers
    // of two.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glUniform1i(r->us2_sampler[0], 0);
    return GL_TRUE;
}

GLboolean yuv_use(VYX_GLES2_Renderer *r, const char *line)
{
    ALOGI("%s", line);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glUseProgram(r->program);
    VYX_GLES2_checkError("glUseProgram");
    if (r->plane_textures[0] == 0)
        glGenTextures(3, r->plane_textures);
    // Plane i gets texture unit i and sampler i. The loop leaves unit 2 active, and the YUV upload
    // functions rely on that.
    for (int i = 0; i < 3; i++) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, r->plane_textures[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glUniform1i(r->us2_sampler[i], i);
    }
    // Both YUV kinds use the BT.709 matrix, whatever the size of the picture. ES 2 demands
    // GL_FALSE for the transpose flag, hence the column layout of the table.
    glUniformMatrix3fv(r->um3_color_conversion, 1, GL_FALSE, VYX_GLES2_getColorMatrix_bt709());
    return GL_TRUE;
}

GLboolean yuv420p_use(VYX_GLES2_Renderer *r) { return yuv_use(r, "use render yuv420p\n"); }
GLboolean yuv444p10le_use(VYX_GLES2_Renderer *r) { return yuv_use(r, "use render yuv420p10le\n"); }

// These functions turn the pitch in bytes into a row width in pixels, padding included: an RV32
// pitch of 7680 is 7680 / 4 = 1920. The divisor must match the one used in the upload, since
// renderOverlay computes the crop from this width.
GLsizei rgb565_width(VYX_GLES2_Renderer *, SDL_VoutOverlay *o) { return o ? o->pitches[0] / 2 : 0; }
GLsizei rgb888_width(VYX_GLES2_Renderer *, SDL_VoutOverlay *o) { return o ? o->pitches[0] / 3 : 0; }
GLsizei rgbx8888_width(VYX_GLES2_Renderer *, SDL_VoutOverlay *o) { return o ? o->pitches[0] / 4 : 0; }
GLsizei yuv420p_width(VYX_GLES2_Renderer *, SDL_VoutOverlay *o) { return o ? o->pitches[0] : 0; }
// Two bytes per sample, so a pitch of 3840 means 1920 samples.
GLsizei yuv444p10le_width(VYX_GLES2_Renderer *, SDL_VoutOverlay *o) { return o ? o->pitches[0] / 2 : 0; }

// Uploads whole rows, padding included, because core ES 2 cannot skip bytes at the end of a row.
// The pitch must therefore be a multiple of bpp.
GLboolean rgb_upload(VYX_GLES2_Renderer *r, SDL_VoutOverlay *o, const char *kind, uint32_t fourcc, GLenum format,
                     GLenum type, int bpp)
{
    if (!o || !check_format(r, o, kind, fourcc, fourcc))
        return GL_FALSE;
    glBindTexture(GL_TEXTURE_2D, r->plane_textures[0]);
    // ES 2 wants the internal format equal to the pixel format. The texture is specified anew each
    // time, so the size may change between pictures, and GL has copied the pixels when the call
    // returns.
    glTexImage2D(GL_TEXTURE_2D, 0, format, o->pitches[0] / bpp, o->h, 0, format, type, o->pixels[0]);
    return GL_TRUE;
}

GLboolean rgb565_upload(VYX_GLES2_Renderer *r, SDL_VoutOverlay *o)
{
    return rgb_upload(r, o, "rgb565", SDL_FCC_RV16, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 2);
}

GLboolean rgb888_upload(VYX_GLES2_Renderer *r, SDL_VoutOverlay *o)
{
    return rgb_upload(r, o, "rgb888", SDL_FCC_RV24, GL_RGB, GL_UNSIGNED_BYTE, 3);
}

GLboolean rgbx8888_upload(VYX_GLES2_Renderer *r, SDL_VoutOverlay *o)
{
    return rgb_upload(r, o, "rgbx8888", SDL_FCC_RV32, GL_RGBA, GL_UNSIGNED_BYTE, 4);
}

GLboolean yuv420p_upload(VYX_GLES2_Renderer *r, SDL_VoutOverlay *o)
{
    if (!o || !check_format(r, o, "yuv420p", SDL_FCC_I420, SDL_FCC_YV12))
        return GL_FALSE;
    // Texture 1 is U, texture 2 is V: "YV12" keeps V in plane 1.
    const int planes[3] = {0, o->format == SDL_FCC_YV12 ? 2 : 1, o->format == SDL_FCC_YV12 ? 1 : 2};
    // Chroma has half the rows: a height of 1080 gives 540 for U and V.
    const int heights[3] = {o->h, o->h / 2, o->h / 2};
    // Every bind goes to unit 2, the one yuv_use left active, so units 0 and 1 keep their own
    // textures. Plane 2 has to come last: otherwise unit 2 would end up holding another plane and
    // the V sampler would read it.
    for (int i = 0; i < 3; i++) {
        int p = planes[i];
        glBindTexture(GL_TEXTURE_2D, r->plane_textures[i]);
        // Each plane is as wide as its own pitch. One set of texture coordinates serves all three,
        // so padding must take the same share of each: 1984 for luma goes with 992 for chroma.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, o->pitches[p], heights[i], 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                     o->pixels[p]);
    }
    return GL_TRUE;
}

GLboolean yuv444p10le_upload(VYX_GLES2_Renderer *r, SDL_VoutOverlay *o)
{
    if (!o || !check_format(r, o, "yuv420p10le", SDL_FCC_I4AL, SDL_FCC_I4AL))
        return GL_FALSE;
    // All three planes have full height here, as chroma is not subsampled. As in yuv420p_upload,
    // the order must end with plane 2.
    for (int i = 0; i < 3; i++) {
        glBindTexture(GL_TEXTURE_2D, r->plane_textures[i]);
        VYX_GLES2_checkError("glBindTexture");
        // Two bytes form one texel: the first goes to luminance and the second to alpha, which is
        // how the shader finds the low and high byte.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE_ALPHA, o->pitches[i] / 2, o->h, 0, GL_LUMINANCE_ALPHA,
                     GL_UNSIGNED_BYTE, o->pixels[i]);
        VYX_GLES2_checkError("glTexImage2D");
    }
    return GL_TRUE;
}

// Shared by the RGB kinds, which differ only in how they measure and upload a row. The format
// field stays zero here; VYX_GLES2_Renderer_create sets it.
VYX_GLES2_Renderer *create_rgb(const char *line, GLsizei (*width)(VYX_GLES2_Renderer *, SDL_VoutOverlay *),
                               GLboolean (*upload)(VYX_GLES2_Renderer *, SDL_VoutOverlay *))
{
    ALOGI("%s", line);
    VYX_GLES2_Renderer *r = VYX_GLES2_Renderer_create_base(VYX_GLES2_getFragmentShader_rgb());
    if (!r)
        return nullptr;
    r->us2_sampler[0] = glGetUniformLocation(r->program, "us2_SamplerX");
    VYX_GLES2_checkError("glGetUniformLocation(us2_SamplerX)");
    r->func_use = rgb_use;
    r->func_getBufferWidth = width;
    r->func_uploadTexture = upload;
    return r;
}

VYX_GLES2_Renderer *create_yuv(const char *line, const char *fragment, GLboolean (*use)(VYX_GLES2_Renderer *),
                               GLsizei (*width)(VYX_GLES2_Renderer *, SDL_VoutOverlay *),
                               GLboolean (*upload)(VYX_GLES2_Renderer *, SDL_VoutOverlay *))
{
    ALOGI("%s", line);
    VYX_GLES2_Renderer *r = VYX_GLES2_Renderer_create_base(fragment);
    if (!r)
        return nullptr;
    // The order fixes which sampler reads which plane: index i is also the texture and the unit in
    // yuv_use.
    static const char *const names[3] = {"us2_SamplerX", "us2_SamplerY", "us2_SamplerZ"};
    for (int i = 0; i < 3; i++) {
        r->us2_sampler[i] = glGetUniformLocation(r->program, names[i]);
        VYX_GLES2_checkError("glGetUniformLocation(us2_Sampler)");
    }
    r->um3_color_conversion = glGetUniformLocation(r->program, "um3_ColorConversion");
    VYX_GLES2_checkError("glGetUniformLocation(um3_ColorConversionMatrix)");
    r->func_use = use;
    r->func_getBufferWidth = width;
    r->func_uploadTexture = upload;
    return r;
}

}  // namespace

extern "C" {

const GLfloat *VYX_GLES2_getColorMatrix_bt709(void) { return kBt709; }
const GLfloat *VYX_GLES2_getColorMatrix_bt601(void) { return kBt601; }
const char *VYX_GLES2_getVertexShader_default(void) { return kVertexShader; }
const char *VYX_GLES2_getFragmentShader_rgb(void) { return kFragmentRgb; }
const char *VYX_GLES2_getFragmentShader_yuv420p(void) { return kFragmentYuv420p; }
const char *VYX_GLES2_getFragmentShader_yuv444p10le(void) { return kFragmentYuv444p10le; }

// GL can hold several error flags, so it reads until none is left; otherwise an old error would be
// blamed on a later call. Errors are only logged, and callers carry on.
void VYX_GLES2_checkError(const char *op)
{
    for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError())
        ALOGE("[GLES2] after %s() glError (0x%x)\n", op, error);
}

void VYX_GLES2_printString(const char *name, GLenum s)
{
    // glGetString gives null on an error, such as an unknown name.
    const GLubyte *v = glGetString(s);
    ALOGI("[GLES2] %s = %s\n", name, v ? (const char *)v : "(null)");
}

// Writes an orthographic projection by columns, with the translation in m[12] to m[14]. With left
// 0 and right 1920, x = 1920 becomes 2 / 1920 * 1920 - 1 = 1. The two bounds of each pair must
// differ, as their difference is a divisor.
void VYX_GLES2_loadOrtho(GLfloat m[16], GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat near_z,
                         GLfloat far_z)
{
    GLfloat r_l = right - left;
    GLfloat t_b = top - bottom;
    GLfloat f_n = far_z - near_z;
    memset(m, 0, 16 * sizeof(GLfloat));
    m[0] = 2.0f / r_l;
    m[5] = 2.0f / t_b;
    m[10] = -2.0f / f_n;
    m[12] = -(right + left) / r_l;
    m[13] = -(top + bottom) / t_b;
    m[14] = -(far_z + near_z) / f_n;
    m[15] = 1.0f;
}

// Returns a compiled shader that the caller must delete, or 0 after logging the reason and
// deleting the failed one.
GLuint VYX_GLES2_loadShader(GLenum shader_type, const char *shader_source)
{
    GLuint shader = glCreateShader(shader_type);
    VYX_GLES2_checkError("glCreateShader");
    if (!shader)
        return 0;
    // The null length array tells GL that the source ends at its terminator.
    glShaderSource(shader, 1, &shader_source, nullptr);
    VYX_GLES2_checkError("glShaderSource");
    glCompileShader(shader);
    VYX_GLES2_checkError("glCompileShader");
    GLint compiled = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (!compiled) {
        print_info_log(shader, false);
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// Makes the part common to all kinds: both shaders, the linked program, and the locations found in
// every vertex shader. The result is not ready to draw until a create function adds samplers and
// function pointers and use has run.
VYX_GLES2_Renderer *VYX_GLES2_Renderer_create_base(const char *fragment_shader_source)
{
    VYX_GLES2_Renderer *r = (VYX_GLES2_Renderer *)calloc(1, sizeof(VYX_GLES2_Renderer));
    if (!r)
        return nullptr;
    // Declared before the first goto, which may not jump over an initialised variable.
    GLint linked = 0;
    r->vertex_shader = VYX_GLES2_loadShader(GL_VERTEX_SHADER, VYX_GLES2_getVertexShader_default());
    if (!r->vertex_shader)
        goto fail;
    r->fragment_shader = VYX_GLES2_loadShader(GL_FRAGMENT_SHADER, fragment_shader_source);
    if (!r->fragment_shader)
        goto fail;
    r->program = glCreateProgram();
    VYX_GLES2_checkError("glCreateProgram");
    if (!r->program)
        goto fail;
    glAttachShader(r->program, r->vertex_shader);
    VYX_GLES2_checkError("glAttachShader(vertex)");
    glAttachShader(r->program, r->fragment_shader);
    VYX_GLES2_checkError("glAttachShader(fragment)");
    glLinkProgram(r->program);
    VYX_GLES2_checkError("glLinkProgram");
    glGetProgramiv(r->program, GL_LINK_STATUS, &linked);
    if (!linked)
        goto fail;
    // Locations are assigned by linking, so they can be asked for only now.
    r->av4_position = glGetAttribLocation(r->program, "av4_Position");
    VYX_GLES2_checkError("glGetAttribLocation(av4_Position)");
    r->av2_texcoord = glGetAttribLocation(r->program, "av2_Texcoord");
    VYX_GLES2_checkError("glGetAttribLocation(av2_Texcoord)");
    r->um4_mvp = glGetUniformLocation(r->program, "um4_ModelViewProjection");
    VYX_GLES2_checkError("glGetUniformLocation(um4_ModelViewProjection)");
    return r;
fail:
    if (r->program)
        print_info_log(r->program, true);
    // The GL objects made so far go too (the platform keeps them with the
    // context otherwise).
    VYX_GLES2_Renderer_reset(r);
    VYX_GLES2_Renderer_free(r);
    return nullptr;
}

VYX_GLES2_Renderer *VYX_GLES2_Renderer_create_rgb565(void)
{
    return create_rgb("create render rgb565\n", rgb565_width, rgb565_upload);
}

VYX_GLES2_Renderer *VYX_GLES2_Renderer_create_rgb888(void)
{
    return create_rgb("create render rgb888\n", rgb888_width, rgb888_upload);
}

VYX_GLES2_Renderer *VYX_GLES2_Renderer_create_rgbx8888(void)
{
    return create_rgb("create render rgbx8888\n", rgbx8888_width, rgbx8888_upload);
}

VYX_GLES2_Renderer *VYX_GLES2_Renderer_create_yuv420p(void)
{
    return create_yuv("create render yuv420p\n", VYX_GLES2_getFragmentShader_yuv420p(), yuv420p_use, yuv420p_width,
                      yuv420p_upload);
}

VYX_GLES2_Renderer *VYX_GLES2_Renderer_create_yuv444p10le(void)
{
    return create_yuv("create render yuv444p10le\n", VYX_GLES2_getFragmentShader_yuv444p10le(), yuv444p10le_use,
                      yuv444p10le_width, yuv444p10le_upload);
}

// Needs the context current. It only builds the renderer; the caller must still run
// VYX_GLES2_Renderer_use before drawing.
VYX_GLES2_Renderer *VYX_GLES2_Renderer_create(SDL_VoutOverlay *overlay)
{
    if (!overlay)
        return nullptr;
    VYX_GLES2_printString("Version", GL_VERSION);
    VYX_GLES2_printString("Vendor", GL_VENDOR);
    VYX_GLES2_printString("Renderer", GL_RENDERER);
    VYX_GLES2_printString("Extensions", GL_EXTENSIONS);
    VYX_GLES2_Renderer *r = nullptr;
    switch (overlay->format) {
    case SDL_FCC_RV16:
        r = VYX_GLES2_Renderer_create_rgb565();
        break;
    case SDL_FCC_RV24:
        r = VYX_GLES2_Renderer_create_rgb888();
        break;
    case SDL_FCC_RV32:
        r = VYX_GLES2_Renderer_create_rgbx8888();
        break;
    case SDL_FCC_I420:
    case SDL_FCC_YV12:
        r = VYX_GLES2_Renderer_create_yuv420p();
        break;
    case SDL_FCC_I4AL:
        r = VYX_GLES2_Renderer_create_yuv444p10le();
        break;
    // Surface overlays ("_AMC") land here as well: they have no pixels to upload, so no renderer
    // exists for them.
    default: {
        char text[5];
        // The four bytes of the code are copied in memory order to make it readable in the log.
        memcpy(text, &overlay->format, 4);
        text[4] = '\0';
        ALOGE("[GLES2] unknown format %4s(%d)\n", text, (int)overlay->format);
        return nullptr;
    }
    }
    // Recorded so that VYX_GLES2_Renderer_isFormat can tell whether the renderer still fits the
    // next overlay.
    if (r)
        r->format = overlay->format;
    return r;
}

// Deletes the GL objects but keeps the struct. The names are zeroed, so a second reset does
// nothing and VYX_GLES2_Renderer_isValid turns false.
void VYX_GLES2_Renderer_reset(VYX_GLES2_Renderer *r)
{
    if (!r)
        return;
    if (r->vertex_shader)
        glDeleteShader(r->vertex_shader);
    if (r->fragment_shader)
        glDeleteShader(r->fragment_shader);
    if (r->program)
        glDeleteProgram(r->program);
    r->vertex_shader = r->fragment_shader = r->program = 0;
    for (int i = 0; i < 3; i++) {
        if (r->plane_textures[i]) {
            glDeleteTextures(1, &r->plane_textures[i]);
            r->plane_textures[i] = 0;
        }
    }
}

void VYX_GLES2_Renderer_free(VYX_GLES2_Renderer *r)
{
    // Touches no GL object, so it can run without a context; the objects must have been reset
    // already or go away with their context.
    free(r);
}

void VYX_GLES2_Renderer_freeP(VYX_GLES2_Renderer **r)
{
    if (!r || !*r)
        return;
    VYX_GLES2_Renderer_free(*r);
    *r = nullptr;
}

GLboolean VYX_GLES2_Renderer_isValid(VYX_GLES2_Renderer *r)
{
    return r && r->program ? GL_TRUE : GL_FALSE;
}

GLboolean VYX_GLES2_Renderer_isFormat(VYX_GLES2_Renderer *r, uint32_t format)
{
    // The match is exact: I420 and YV12 share a program, yet a switch between them counts as a new
    // format.
    return VYX_GLES2_Renderer_isValid(r) && r->format == format ? GL_TRUE : GL_FALSE;
}

GLboolean VYX_GLES2_Renderer_setupGLES(void)
{
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    VYX_GLES2_checkError("glClearColor");
    glEnable(GL_CULL_FACE);
    VYX_GLES2_checkError("glEnable(GL_CULL_FACE)");
    glCullFace(GL_BACK);
    VYX_GLES2_checkError("glCullFace");
    glDisable(GL_DEPTH_TEST);
    return GL_TRUE;
}

// Moves the two right-hand corners inwards. A 1920 pixel picture in rows of 1984 has crop 64 /
// 1984 = 0.032, so they go to 0.968 and the padding is never shown.
void VYX_GLES2_Renderer_TexCoords_cropRight(VYX_GLES2_Renderer *r, GLfloat crop)
{
    ALOGE("VYX_GLES2_Renderer_TexCoords_cropRight\n");
    r->texcoords[0] = 0.0f;
    r->texcoords[1] = 1.0f;
    r->texcoords[2] = 1.0f - crop;
    r->texcoords[3] = 1.0f;
    r->texcoords[4] = 0.0f;
    r->texcoords[5] = 0.0f;
    r->texcoords[6] = 1.0f - crop;
    r->texcoords[7] = 0.0f;
}

void VYX_GLES2_Renderer_Vertices_apply(VYX_GLES2_Renderer *r)
{
    // The full quad is set first, so each early return below leaves a picture stretched over the
    // whole view.
    memcpy(r->vertices, kFullVertices, sizeof(kFullVertices));
    switch (r->gravity) {
    case VYX_GLES2_GRAVITY_RESIZE:
        return;
    case VYX_GLES2_GRAVITY_RESIZE_ASPECT:
    case VYX_GLES2_GRAVITY_RESIZE_ASPECT_FILL:
        break;
    default:
        ALOGE("[GLES2] unknown gravity %d\n", r->gravity);
        return;
    }
    if (r->view_width <= 0 || r->view_height <= 0 || r->frame_width <= 0 || r->frame_height <= 0) {
        ALOGE("[GLES2] invalid width/height for gravity aspect\n");
        return;
    }
    float w = (float)r->frame_width;
    float h = (float)r->frame_height;
    // A sample aspect ratio with a zero or negative part is taken as square pixels. With 16:15, a
    // width of 720 becomes 768.
    if (r->frame_sar_num > 0 && r->frame_sar_den > 0)
        w = w * r->frame_sar_num / r->frame_sar_den;
    float rw = r->view_width / w;
    float rh = r->view_height / h;
    // The smaller ratio fits the whole picture in, the larger one covers the view. For 1920x1080
    // in a 1280x1280 view the ratios are 0.667 and 1.185: fitting gives 1280x720, so nh = 0.5625
    // with bars above and below; filling gives nw = 1.78, and GL clips what lies outside.
    float scale = r->gravity == VYX_GLES2_GRAVITY_RESIZE_ASPECT ? (rw < rh ? rw : rh) : (rw > rh ? rw : rh);
    float nw = (w * scale) / (float)r->view_width;
    float nh = (h * scale) / (float)r->view_height;
    const GLfloat v[8] = {-nw, -nh, nw, -nh, -nw, nh, nw, nh};
    memcpy(r->vertices, v, sizeof(v));
}

GLboolean VYX_GLES2_Renderer_setGravity(VYX_GLES2_Renderer *r, int gravity, GLsizei view_width,
                                        GLsizei view_height)
{
    if (!r)
        return GL_FALSE;
    if ((r->gravity != gravity && gravity >= VYX_GLES2_GRAVITY_RESIZE &&
         gravity <= VYX_GLES2_GRAVITY_RESIZE_ASPECT_FILL) ||
        r->view_width != view_width || r->view_height != view_height) {
        // Only notes the change; the next VYX_GLES2_Renderer_renderOverlay computes the vertices,
        // when the frame size is known too.
        r->vertices_changed = 1;
        r->gravity = gravity;
        r->view_width = view_width;
        r->view_height = view_height;
    }
    return GL_TRUE;
}

GLboolean VYX_GLES2_Renderer_use(VYX_GLES2_Renderer *r)
{
    if (!r || !r->func_use || !r->func_use(r))
        return GL_FALSE;
    GLfloat mvp[16];
    // These bounds leave x and y as they are, so the vertices are already in clip space from -1 to
    // 1.
    VYX_GLES2_loadOrtho(mvp, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f);
    glUniformMatrix4fv(r->um4_mvp, 1, GL_FALSE, mvp);
    VYX_GLES2_checkError("glUniformMatrix4fv(um4_ModelViewProjection)");
    memcpy(r->texcoords, kDefaultTexcoords, sizeof(kDefaultTexcoords));
    memcpy(r->vertices, kFullVertices, sizeof(kFullVertices));
    // No vertex buffer is bound, so GL keeps the address of this array and reads it at each draw.
    // The renderer must not be moved or freed while it is used for drawing.
    glVertexAttribPointer(r->av2_texcoord, 2, GL_FLOAT, GL_FALSE, 0, r->texcoords);
    VYX_GLES2_checkError("glVertexAttribPointer(av2_Texcoord)");
    glEnableVertexAttribArray(r->av2_texcoord);
    VYX_GLES2_checkError("glEnableVertexAttribArray(av2_Texcoord)");
    glVertexAttribPointer(r->av4_position, 2, GL_FLOAT, GL_FALSE, 0, r->vertices);
    VYX_GLES2_checkError("glVertexAttribPointer(av4_Position)");
    glEnableVertexAttribArray(r->av4_position);
    VYX_GLES2_checkError("glEnableVertexAttribArray(av4_Position)");
    return GL_TRUE;
}

// With a null overlay it draws the textures of the last picture again, using the frame and row
// widths remembered from it.
GLboolean VYX_GLES2_Renderer_renderOverlay(VYX_GLES2_Renderer *r, SDL_VoutOverlay *overlay)
{
    if (!r || !r->func_uploadTexture)
        return GL_FALSE;
    // Paints the parts the quad leaves free, such as the bars of an aspect fit.
    glClear(GL_COLOR_BUFFER_BIT);
    VYX_GLES2_checkError("glClear");
    GLsizei visible_width = r->frame_width;
    if (overlay) {
        // In a new renderer these fields are zero, so the first real picture differs and its
        // geometry is computed.
        if (r->frame_width != overlay->w || r->frame_height != overlay->h || r->frame_sar_num != overlay->sar_num ||
            r->frame_sar_den != overlay->sar_den) {
            r->frame_width = overlay->w;
            r->frame_height = overlay->h;
            r->frame_sar_num = overlay->sar_num;
            r->frame_sar_den = overlay->sar_den;
            r->vertices_changed = 1;
        }
        visible_width = overlay->w;
        r->buffer_width = r->func_getBufferWidth(r, overlay);
        // A failed upload ends here, before drawing; only the clear has taken place.
        if (!r->func_uploadTexture(r, overlay))
            return GL_FALSE;
    } else {
        r->vertices_changed = 1;
    }
    if (r->vertices_changed) {
        r->vertices_changed = 0;
        VYX_GLES2_Renderer_Vertices_apply(r);
        glVertexAttribPointer(r->av4_position, 2, GL_FLOAT, GL_FALSE, 0, r->vertices);
        VYX_GLES2_checkError("glVertexAttribPointer(av4_Position)");
        memcpy(r->texcoords, kDefaultTexcoords, sizeof(kDefaultTexcoords));
        // The share of each row that is padding; zero when no row width is known yet, which also
        // avoids dividing by zero.
        GLfloat crop = r->buffer_width > 0
                           ? (GLfloat)(r->buffer_width - visible_width) / (GLfloat)r->buffer_width
                           : 0.0f;
        VYX_GLES2_Renderer_TexCoords_cropRight(r, crop);
        glVertexAttribPointer(r->av2_texcoord, 2, GL_FLOAT, GL_FALSE, 0, r->texcoords);
        VYX_GLES2_checkError("glVertexAttribPointer(av2_Texcoord)");
    }
    // Four corners as a strip make the two triangles of the quad.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    VYX_GLES2_checkError("glDrawArrays");
    return GL_TRUE;
}

}  // extern "C"
