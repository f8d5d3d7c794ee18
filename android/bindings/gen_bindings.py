#!/usr/bin/env python3
"""Makes the Java bindings from z2b_classes.txt.

    gen_bindings.py TABLE OUT_HEADER OUT_SOURCE

For every class: a record (global class reference and one identifier per
member), a loader, and the call wrappers of each member; the variants that
a member gets follow from its kind and signature alone. Also the loader of
all classes in the table's load order (Z2B_LoadAll__catchAll).
"""
import os
import sys

PRIMS = {
    'Z': ('jboolean', 'Boolean'), 'B': ('jbyte', 'Byte'), 'C': ('jchar', 'Char'),
    'S': ('jshort', 'Short'), 'I': ('jint', 'Int'), 'J': ('jlong', 'Long'),
    'F': ('jfloat', 'Float'), 'D': ('jdouble', 'Double'), 'V': ('void', 'Void'),
}


class Type:
    def __init__(self, sig):
        self.sig = sig

    @property
    def is_void(self):
        return self.sig == 'V'

    @property
    def is_object(self):
        return self.sig[0] in 'L['

    @property
    def is_string(self):
        return self.sig == 'Ljava/lang/String;'

    @property
    def ctype(self):
        if self.sig in PRIMS:
            return PRIMS[self.sig][0]
        if self.is_string:
            return 'jstring'
        if self.sig == '[B':
            return 'jbyteArray'
        if self.sig[0] == '[':
            return 'jobjectArray' if self.sig[1] in 'L[' else 'jarray'
        return 'jobject'

    @property
    def jni_name(self):
        """The part of the JNI call names that depends on the type."""
        return PRIMS[self.sig][1] if self.sig in PRIMS else 'Object'


def split_signature(sig):
    """(argument types, return type) of a method signature."""
    assert sig[0] == '(', sig
    args, i = [], 1
    while sig[i] != ')':
        j = i
        while sig[j] == '[':
            j += 1
        if sig[j] == 'L':
            j = sig.index(';', j)
        args.append(Type(sig[i:j + 1]))
        i = j + 1
    return args, Type(sig[i + 1:])


class Member:
    def __init__(self, cls, kind, name, sig, gate):
        self.cls, self.kind, self.name, self.sig, self.gate = cls, kind, name, sig, gate

    @property
    def slot(self):
        return {'constructor': 'constructor_', 'method': 'method_', 'static_method': 'static_method_',
                'field': 'field_', 'static_field': 'static_field_'}[self.kind] + self.name

    @property
    def lookup(self):
        return {'constructor': 'Z2B_GetMethodID__catchAll', 'method': 'Z2B_GetMethodID__catchAll',
                'static_method': 'Z2B_GetStaticMethodID__catchAll', 'field': 'Z2B_GetFieldID__catchAll',
                'static_field': 'Z2B_GetStaticFieldID__catchAll'}[self.kind]

    @property
    def lookup_name(self):
        return '<init>' if self.kind == 'constructor' else self.name

    @property
    def id_type(self):
        return 'jfieldID' if 'field' in self.kind else 'jmethodID'


class JClass:
    def __init__(self, name, gate, nested):
        self.name, self.gate, self.nested = name, gate, nested
        self.members = []

    @property
    def cname(self):
        return self.name.replace('/', '_').replace('$', '__')

    @property
    def dotted(self):
        return self.name.replace('/', '.')

    @property
    def simple(self):
        return self.name.rsplit('/', 1)[-1].rsplit('$', 1)[-1]

    @property
    def record(self):
        return 'class_Z2BC_' + self.cname


def parse(path):
    classes, order, cur = {}, [], None
    for lineno, raw in enumerate(open(path, encoding='utf-8'), 1):
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        words = line.split()
        opts = dict(w.split('=', 1) for w in words if '=' in w)
        words = [w for w in words if '=' not in w]
        if words[0] == 'load':
            order.append(words[1])
        elif words[0] == 'class':
            cur = JClass(words[1], int(opts['gate']) if 'gate' in opts else None, opts.get('nested'))
            classes[cur.name] = cur
        else:
            if cur is None or len(words) != 3:
                sys.exit('%s:%d: bad member line' % (path, lineno))
            kind, name, sig = words
            gate = int(opts['gate']) if 'gate' in opts else None
            cur.members.append(Member(cur, kind, name, sig, gate))
    for c in list(classes.values()):
        if c.nested and c.nested not in classes:
            sys.exit('nested class %s of %s is not in the table' % (c.nested, c.name))
    for name in order:
        if name not in classes:
            sys.exit('load step %s is not in the table' % name)
    return classes, order


class Wrapper:
    """One member's call shape: C parameters, return type and the JNI call."""

    def __init__(self, m):
        self.m = m
        c = m.cls
        if m.kind in ('field', 'static_field'):
            self.args, self.ret = [], Type(m.sig)
        else:
            self.args, self.ret = split_signature(m.sig)
        self.base = 'Z2BC_%s__%s' % (c.cname, m.name)
        self.has_this = m.kind in ('method', 'field')
        if m.kind == 'constructor':
            self.ret = Type('L%s;' % c.name)

    def params(self, cstring=False):
        out = ['JNIEnv *env']
        if self.has_this:
            out.append('jobject thiz')
        for i, a in enumerate(self.args):
            if cstring and a.is_string:
                out.append('const char *arg%d_cstr__' % i)
            else:
                out.append('%s arg%d' % (a.ctype, i))
        return out

    def call_args(self, cstring=False):
        out = ['env']
        if self.has_this:
            out.append('thiz')
        for i, a in enumerate(self.args):
            out.append(('arg%d_jstr__' % i) if (cstring and a.is_string) else 'arg%d' % i)
        return out

    @property
    def strings(self):
        return [i for i, a in enumerate(self.args) if a.is_string]


def decl(ret, name, params):
    return '%s %s(%s)' % (ret, name, ', '.join(params))


def gen_member(m, H, S):
    """Wrappers of one method or constructor (fields: gen_field)."""
    w = Wrapper(m)
    rec = m.cls.record
    r = w.ret
    rtype = r.ctype
    zero = 'NULL' if r.is_object else '0'
    argnames = ', '.join('arg%d' % i for i in range(len(w.args)))
    tail = (', ' + argnames) if argnames else ''

    # plain
    name = w.base
    H.append(decl(rtype, name, w.params()) + ';')
    S.append(decl(rtype, name, w.params()))
    S.append('{')
    if m.kind == 'constructor':
        S.append('    return env->NewObject(%s.id, %s.%s%s);' % (rec, rec, m.slot, tail))
    elif m.kind == 'method':
        call = 'env->Call%sMethod(thiz, %s.%s%s)' % (r.jni_name, rec, m.slot, tail)
        S.append('    %s%s;' % ('' if r.is_void else 'return %s' % ('(%s)' % rtype if r.is_object else ''), call))
    else:
        call = 'env->CallStatic%sMethod(%s.id, %s.%s%s)' % (r.jni_name, rec, rec, m.slot, tail)
        S.append('    %s%s;' % ('' if r.is_void else 'return %s' % ('(%s)' % rtype if r.is_object else ''), call))
    S.append('}')
    S.append('')

    # __catchAll
    ca = w.base + '__catchAll'
    H.append(decl(rtype, ca, w.params()) + ';')
    S.append(decl(rtype, ca, w.params()))
    S.append('{')
    if r.is_void:
        S.append('    %s(%s);' % (name, ', '.join(w.call_args())))
        S.append('    Z2B_ExceptionCheck__catchAll(env);')
    else:
        S.append('    %s ret_value = %s(%s);' % (rtype, name, ', '.join(w.call_args())))
        S.append('    if (Z2B_ExceptionCheck__catchAll(env))')
        S.append('        return %s;' % zero)
        S.append('    return ret_value;')
    S.append('}')
    S.append('')

    if r.is_object:
        gen_global_ref(H, S, rtype, w.base + '__asGlobalRef__catchAll', ca, w.params(), w.call_args())

    if w.strings:
        gen_with_cstring(w, H, S, catch_all=False)
        gen_with_cstring(w, H, S, catch_all=True)
        if r.is_object:
            gen_global_ref(H, S, rtype, w.base + '__withCString__asGlobalRef__catchAll',
                           w.base + '__withCString__catchAll', w.params(True), w.call_args(False),
                           cstring=True)

    if r.is_string:
        gen_as_cbuffer(w, H, S, catch_all=False, cstring=False)
        gen_as_cbuffer(w, H, S, catch_all=True, cstring=False)
        if w.strings:
            gen_as_cbuffer(w, H, S, catch_all=False, cstring=True)
            gen_as_cbuffer(w, H, S, catch_all=True, cstring=True)


def forward_args(w, cstring):
    out = ['env'] + (['thiz'] if w.has_this else [])
    for i, a in enumerate(w.args):
        out.append(('arg%d_cstr__' % i) if (cstring and a.is_string) else 'arg%d' % i)
    return out


def gen_global_ref(H, S, rtype, name, inner, params, _args, cstring=False):
    # Recompute the forwarding list from the parameter names.
    fwd = [p.split()[-1].lstrip('*') for p in params]
    H.append(decl(rtype, name, params) + ';')
    S.append(decl(rtype, name, params))
    S.append('{')
    S.append('    jobject local_ref = %s(%s);' % (inner, ', '.join(fwd)))
    S.append('    if (!local_ref || Z2B_ExceptionCheck__catchAll(env))')
    S.append('        return NULL;')
    S.append('    jobject global_ref = Z2B_NewGlobalRef__catchAll(env, local_ref);')
    S.append('    Z2B_DeleteLocalRef__p(env, &local_ref);')
    S.append('    return (%s)global_ref;' % rtype)
    S.append('}')
    S.append('')


def declare_strings(w, S):
    for i in w.strings:
        S.append('    jstring arg%d_jstr__ = NULL;' % i)


def delete_strings(w, S):
    for i in w.strings:
        S.append('    Z2B_DeleteLocalRef__p(env, (jobject *)&arg%d_jstr__);' % i)


def make_strings(w, S, check):
    """Java strings for the String parameters, in order; on failure jump out."""
    for i in w.strings:
        S.append('    arg%d_jstr__ = Z2B_NewStringFromUTF8(env, arg%d_cstr__);' % (i, i))
        S.append('    if (%s(env) || !arg%d_jstr__)' % (check, i))
        S.append('        goto fail;')


def gen_with_cstring(w, H, S, catch_all):
    r = w.ret
    rtype = r.ctype
    zero = 'NULL' if r.is_object else '0'
    name = w.base + '__withCString' + ('__catchAll' if catch_all else '')
    inner = w.base + ('__catchAll' if catch_all else '')
    check = 'Z2B_ExceptionCheck__catchAll' if catch_all else 'Z2B_ExceptionCheck__throwAny'
    H.append(decl(rtype, name, w.params(True)) + ';')
    S.append(decl(rtype, name, w.params(True)))
    S.append('{')
    if not r.is_void:
        S.append('    %s ret_value = %s;' % (rtype, zero))
    declare_strings(w, S)
    make_strings(w, S, check)
    call = '%s(%s)' % (inner, ', '.join(w.call_args(True)))
    if r.is_void:
        S.append('    %s;' % call)
        S.append('    %s(env);' % check)
    else:
        S.append('    ret_value = %s;' % call)
        S.append('    if (%s(env)) {' % check)
        if r.is_object:
            S.append('        Z2B_DeleteLocalRef__p(env, (jobject *)&ret_value);')
        else:
            S.append('        ret_value = 0;')
        S.append('        goto fail;')
        S.append('    }')
    S.append('fail:')
    delete_strings(w, S)
    if not r.is_void:
        S.append('    return ret_value;')
    S.append('}')
    S.append('')


def gen_as_cbuffer(w, H, S, catch_all, cstring):
    name = w.base + ('__withCString' if cstring else '') + '__asCBuffer' + ('__catchAll' if catch_all else '')
    inner = w.base + ('__catchAll' if catch_all else '')
    check = 'Z2B_ExceptionCheck__catchAll' if catch_all else 'Z2B_ExceptionCheck__throwAny'
    params = w.params(cstring) + ['char *out_buf', 'int out_len']
    H.append(decl('const char *', name, params) + ';')
    S.append(decl('const char *', name, params))
    S.append('{')
    S.append('    const char *ret_value = NULL;')
    S.append('    const char *c_str = NULL;')
    S.append('    jstring local_string = NULL;')
    if cstring:
        declare_strings(w, S)
    S.append('    if (!out_buf || out_len <= 0)')
    S.append('        return NULL;')
    if cstring:
        make_strings(w, S, check)
    S.append('    local_string = %s(%s);' % (inner, ', '.join(w.call_args(cstring))))
    S.append('    if (%s(env) || !local_string)' % check)
    S.append('        goto fail;')
    S.append('    c_str = env->GetStringUTFChars(local_string, NULL);')
    S.append('    if (%s(env) || !c_str)' % check)
    S.append('        goto fail;')
    S.append('    Z2B_CopyModifiedUTF8(out_buf, out_len, c_str);')
    S.append('    ret_value = out_buf;')
    S.append('fail:')
    S.append('    Z2B_ReleaseStringUTFChars__p(env, local_string, &c_str);')
    S.append('    Z2B_DeleteLocalRef__p(env, (jobject *)&local_string);')
    if cstring:
        delete_strings(w, S)
    S.append('    return ret_value;')
    S.append('}')
    S.append('')


def gen_field(m, H, S):
    c = m.cls
    t = Type(m.sig)
    rec = c.record
    static = m.kind == 'static_field'
    base = 'Z2BC_%s__%s' % (c.cname, m.name)
    this_p = [] if static else ['jobject thiz']
    this_a = [] if static else ['thiz']
    target = '%s.id' % rec if static else 'thiz'
    st = 'Static' if static else ''
    zero = 'NULL' if t.is_object else '0'

    get_p = ['JNIEnv *env'] + this_p
    H.append(decl(t.ctype, base + '__get', get_p) + ';')
    S.append(decl(t.ctype, base + '__get', get_p))
    S.append('{')
    S.append('    return %senv->Get%s%sField(%s, %s.%s);' % ('(%s)' % t.ctype if t.is_object else '', st,
                                                       t.jni_name, target, rec, m.slot))
    S.append('}')
    S.append('')
    H.append(decl(t.ctype, base + '__get__catchAll', get_p) + ';')
    S.append(decl(t.ctype, base + '__get__catchAll', get_p))
    S.append('{')
    S.append('    %s ret_value = %s(%s);' % (t.ctype, base + '__get', ', '.join(['env'] + this_a)))
    S.append('    if (Z2B_ExceptionCheck__catchAll(env))')
    S.append('        return %s;' % zero)
    S.append('    return ret_value;')
    S.append('}')
    S.append('')

    set_p = ['JNIEnv *env'] + this_p + ['%s value' % t.ctype]
    H.append(decl('void', base + '__set', set_p) + ';')
    S.append(decl('void', base + '__set', set_p))
    S.append('{')
    S.append('    env->Set%s%sField(%s, %s.%s, value);' % (st, t.jni_name, target, rec, m.slot))
    S.append('}')
    S.append('')
    H.append(decl('void', base + '__set__catchAll', set_p) + ';')
    S.append(decl('void', base + '__set__catchAll', set_p))
    S.append('{')
    S.append('    %s(%s);' % (base + '__set', ', '.join(['env'] + this_a + ['value'])))
    S.append('    Z2B_ExceptionCheck__catchAll(env);')
    S.append('}')
    S.append('')


def gen_loader(c, S):
    rec = c.record
    needs_api = c.gate is not None or any(m.gate is not None for m in c.members)
    S.append('int Z2B_loadClass__Z2BC_%s(JNIEnv *env)' % c.cname)
    S.append('{')
    S.append('    if (%s.id)' % rec)
    S.append('        return 0;')
    if needs_api:
        S.append('    const int api_level = Z2B_GetSystemAndroidApiLevel(env);')
    if c.gate is not None:
        S.append('    if (api_level <= %d) {' % c.gate)
        S.append('        Z2B_LOGW("Z2BLoader: Ignore: \'%%s\' need API %%d\\n", "%s", api_level);' % c.dotted)
        S.append('        return 0;')
        S.append('    }')
    S.append('    %s.id = (jclass)Z2B_FindClass__asGlobalRef__catchAll(env, "%s");' % (rec, c.name))
    S.append('    if (!%s.id)' % rec)
    S.append('        return -1;')
    if c.nested:
        n = JClass(c.nested, None, None)
        S.append('    {')
        S.append('        const int ret = Z2B_loadClass__Z2BC_%s(env);' % n.cname)
        S.append('        if (ret)')
        S.append('            return ret;')
        S.append('    }')
    for m in c.members:
        indent = '    '
        if m.gate is not None:
            S.append('    if (api_level > %d) {' % m.gate)
            indent = '        '
        S.append('%s%s.%s = %s(env, %s.id, "%s", "%s");' % (indent, rec, m.slot, m.lookup, rec,
                                                           m.lookup_name, m.sig))
        S.append('%sif (!%s.%s)' % (indent, rec, m.slot))
        S.append('%s    return -1;' % indent)
        if m.gate is not None:
            S.append('    }')
    S.append('    Z2B_LOGD("Z2BLoader: OK: \'%%s\' loaded\\n", "%s");' % c.dotted)
    S.append('    return 0;')
    S.append('}')
    S.append('')


def main():
    table, out_h, out_c = sys.argv[1:4]
    classes, order = parse(table)
    H, S = [], []
    H.append('/* Made by gen_bindings.py from z2b_classes.txt; do not edit. */')
    H.append('#ifndef MORVU_Z2B_CLASSES_H')
    H.append('#define MORVU_Z2B_CLASSES_H')
    H.append('')
    H.append('#include <jni.h>')
    H.append('')
    H.append('#include "android/bindings/z2b_support.h"')
    H.append('')
    H.append('#ifdef __cplusplus')
    H.append('extern "C" {')
    H.append('#endif')
    H.append('')
    H.append('/* Runs every loader once, in the table\'s order; the first non-zero')
    H.append(' * loader result, else 0. */')
    H.append('int Z2B_LoadAll__catchAll(JNIEnv *env);')
    H.append('')
    S.append('/* Made by gen_bindings.py from z2b_classes.txt; do not edit. */')
    S.append('#include "%s"' % os.path.basename(out_h))
    S.append('')
    S.append('#include <stddef.h>')
    S.append('')
    for c in classes.values():
        H.append('/* %s%s */' % (c.dotted, '' if c.gate is None else ', skipped at API %d and below' % c.gate))
        H.append('typedef struct Z2BC_%s {' % c.cname)
        H.append('    jclass id;')
        for m in c.members:
            note = '' if m.gate is None else ' /* null at API %d and below */' % m.gate
            H.append('    %s %s;%s' % (m.id_type, m.slot, note))
        H.append('} Z2BC_%s;' % c.cname)
        H.append('extern Z2BC_%s %s;' % (c.cname, c.record))
        H.append('int Z2B_loadClass__Z2BC_%s(JNIEnv *env);' % c.cname)
        S.append('Z2BC_%s %s;' % (c.cname, c.record))
        S.append('')
        for m in c.members:
            if 'field' in m.kind:
                gen_field(m, H, S)
            else:
                gen_member(m, H, S)
        H.append('')
    for c in classes.values():
        gen_loader(c, S)
    S.append('int Z2B_LoadAll__catchAll(JNIEnv *env)')
    S.append('{')
    S.append('    int ret;')
    for name in order:
        S.append('    if ((ret = Z2B_loadClass__Z2BC_%s(env)) != 0)' % classes[name].cname)
        S.append('        return ret;')
    S.append('    return 0;')
    S.append('}')
    H.append('#ifdef __cplusplus')
    H.append('}')
    H.append('#endif')
    H.append('')
    H.append('#endif')
    for path, lines in ((out_h, H), (out_c, S)):
        text = '\n'.join(lines) + '\n'
        try:
            if open(path, encoding='utf-8').read() == text:
                continue
        except OSError:
            pass
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)


if __name__ == '__main__':
    main()
