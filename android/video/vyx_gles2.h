/*
 * OpenGL ES 2 renderer of picture overlays: one GL program per overlay
 * kind ("RV16", "RV24", "RV32", "I420"/"YV12", "I4AL"), the planes uploaded
 * as textures as wide as the overlay's rows, and the geometry (gravity,
 * sample aspect ratio, crop of the row padding).
 *
 * Every call comes on the thread that has the EGL context current (the EGL
 * wrapper, under the video output's mutex); the renderer has no lock.
 */
#ifndef MORVU_ANDROID_VIDEO_VYX_GLES2_H
#define MORVU_ANDROID_VIDEO_VYX_GLES2_H

#include <GLES2/gl2.h>
#include <stdbool.h>
#include <stdint.h>

#include "player/sdl/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VYX_GLES2_GRAVITY_RESIZE = 0,
    VYX_GLES2_GRAVITY_RESIZE_ASPECT = 1,
    VYX_GLES2_GRAVITY_RESIZE_ASPECT_FILL = 2,
};

typedef struct VYX_GLES2_Renderer {
    GLuint program;
    GLuint vertex_shader;
    GLuint fragment_shader;
    GLuint plane_textures[3];

    GLint av4_position;
    GLint av2_texcoord;
    GLint um4_mvp;
    GLint us2_sampler[3];
    GLint um3_color_conversion;

    GLboolean (*func_use)(struct VYX_GLES2_Renderer *renderer);
    GLsizei (*func_getBufferWidth)(struct VYX_GLES2_Renderer *renderer, SDL_VoutOverlay *overlay);
    GLboolean (*func_uploadTexture)(struct VYX_GLES2_Renderer *renderer, SDL_VoutOverlay *overlay);

    GLfloat texcoords[8];
    GLfloat vertices[8];
    int vertices_changed;

    uint32_t format;
    int gravity;
    GLsizei view_width;
    GLsizei view_height;
    GLsizei frame_width;
    GLsizei frame_height;
    GLsizei frame_sar_num;
    GLsizei frame_sar_den;
    GLsizei buffer_width;
} VYX_GLES2_Renderer;

VYX_GLES2_Renderer *VYX_GLES2_Renderer_create(SDL_VoutOverlay *overlay);
VYX_GLES2_Renderer *VYX_GLES2_Renderer_create_base(const char *fragment_shader_source);
VYX_GLES2_Renderer *VYX_GLES2_Renderer_create_rgb565(void);
VYX_GLES2_Renderer *VYX_GLES2_Renderer_create_rgb888(void);
VYX_GLES2_Renderer *VYX_GLES2_Renderer_create_rgbx8888(void);
VYX_GLES2_Renderer *VYX_GLES2_Renderer_create_yuv420p(void);
VYX_GLES2_Renderer *VYX_GLES2_Renderer_create_yuv444p10le(void);
void VYX_GLES2_Renderer_reset(VYX_GLES2_Renderer *renderer);
void VYX_GLES2_Renderer_free(VYX_GLES2_Renderer *renderer);
void VYX_GLES2_Renderer_freeP(VYX_GLES2_Renderer **renderer);
GLboolean VYX_GLES2_Renderer_isValid(VYX_GLES2_Renderer *renderer);
GLboolean VYX_GLES2_Renderer_isFormat(VYX_GLES2_Renderer *renderer, uint32_t format);
GLboolean VYX_GLES2_Renderer_setupGLES(void);
GLboolean VYX_GLES2_Renderer_use(VYX_GLES2_Renderer *renderer);
GLboolean VYX_GLES2_Renderer_renderOverlay(VYX_GLES2_Renderer *renderer, SDL_VoutOverlay *overlay);
GLboolean VYX_GLES2_Renderer_setGravity(VYX_GLES2_Renderer *renderer, int gravity, GLsizei view_width,
                                        GLsizei view_height);
/* Sets the texture coordinates to the default ones cut by `crop` (a share
 * of the width) on the right. */
void VYX_GLES2_Renderer_TexCoords_cropRight(VYX_GLES2_Renderer *renderer, GLfloat crop);
/* The vertices for the renderer's gravity and frame and view sizes. */
void VYX_GLES2_Renderer_Vertices_apply(VYX_GLES2_Renderer *renderer);

void VYX_GLES2_loadOrtho(GLfloat m[16], GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat near_z,
                         GLfloat far_z);
GLuint VYX_GLES2_loadShader(GLenum shader_type, const char *shader_source);
void VYX_GLES2_checkError(const char *op);
void VYX_GLES2_printString(const char *name, GLenum s);

const GLfloat *VYX_GLES2_getColorMatrix_bt709(void);
const GLfloat *VYX_GLES2_getColorMatrix_bt601(void);
const char *VYX_GLES2_getVertexShader_default(void);
const char *VYX_GLES2_getFragmentShader_rgb(void);
const char *VYX_GLES2_getFragmentShader_yuv420p(void);
const char *VYX_GLES2_getFragmentShader_yuv444p10le(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_VIDEO_VYX_GLES2_H */
