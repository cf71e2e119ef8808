#version 450
// BGRA picture -> main (and aux) NV12 pictures of the Dual420 layout, BT.709 limited range.
// One invocation converts one 2x2 block and writes every texel of it.

layout(local_size_x = 16, local_size_y = 16) in;

layout(set = 0, binding = 0) uniform sampler2D source;
layout(set = 0, binding = 1, r8) uniform writeonly image2D main_y;
layout(set = 0, binding = 2, rg8) uniform writeonly image2D main_uv;
layout(set = 0, binding = 3, r8) uniform writeonly image2D aux_y;
layout(set = 0, binding = 4, rg8) uniform writeonly image2D aux_uv;

layout(push_constant) uniform SplitParams {
  int width;      // of the pictures written
  int height;
  int dual;       // 0: main picture only
  int transform;  // bits 0-1 rotation, bit 2 flip
} params;

const float inv255 = 1.0 / 255.0;

// Source coordinate of output pixel p, after the output transform; only the even-sized
// top-left part of the source is sampled.
vec2 source_coord(ivec2 p) {
  p = clamp(p, ivec2(0), ivec2(params.width - 1, params.height - 1));
  vec2 c = (vec2(p) + 0.5) / vec2(params.width, params.height);
  if ((params.transform & 4) != 0) {
    c.x = 1.0 - c.x;
  }
  int rotation = params.transform & 3;
  if (rotation == 1) {
    c = vec2(c.y, 1.0 - c.x);
  } else if (rotation == 2) {
    c = vec2(1.0 - c.x, 1.0 - c.y);
  } else if (rotation == 3) {
    c = vec2(1.0 - c.y, c.x);
  }
  ivec2 size = textureSize(source, 0);
  return c * (vec2(size & ~1) / vec2(size));
}

// (Y, Cb, Cr) of output pixel p in 0..255.
vec3 yuv_at(ivec2 p) {
  vec3 rgb = textureLod(source, source_coord(p), 0.0).rgb * 255.0;
  float y = 16.0 + 0.1826 * rgb.r + 0.6142 * rgb.g + 0.0620 * rgb.b;
  float cb = 128.0 - 0.1006 * rgb.r - 0.3386 * rgb.g + 0.4392 * rgb.b;
  float cr = 128.0 + 0.4392 * rgb.r - 0.3989 * rgb.g - 0.0403 * rgb.b;
  return vec3(y, cb, cr);
}

void main() {
  ivec2 g = ivec2(gl_GlobalInvocationID.xy);
  int x0 = 2 * g.x;
  int y0 = 2 * g.y;
  if (x0 >= params.width || y0 >= params.height) {
    return;
  }
  vec3 p00 = yuv_at(ivec2(x0, y0));
  vec3 p10 = yuv_at(ivec2(x0 + 1, y0));
  vec3 p01 = yuv_at(ivec2(x0, y0 + 1));
  vec3 p11 = yuv_at(ivec2(x0 + 1, y0 + 1));

  imageStore(main_y, ivec2(x0, y0), vec4(p00.x * inv255));
  imageStore(main_y, ivec2(x0 + 1, y0), vec4(p10.x * inv255));
  imageStore(main_y, ivec2(x0, y0 + 1), vec4(p01.x * inv255));
  imageStore(main_y, ivec2(x0 + 1, y0 + 1), vec4(p11.x * inv255));
  imageStore(main_uv, g, vec4(p00.yz * inv255, 0.0, 0.0));
  if (params.dual == 0) {
    return;
  }
  int half_height = params.height / 2;
  imageStore(aux_uv, g, vec4(p10.yz * inv255, 0.0, 0.0));
  imageStore(aux_y, ivec2(x0, g.y), vec4(p01.y * inv255));
  imageStore(aux_y, ivec2(x0 + 1, g.y), vec4(p11.y * inv255));
  imageStore(aux_y, ivec2(x0, half_height + g.y), vec4(p01.z * inv255));
  imageStore(aux_y, ivec2(x0 + 1, half_height + g.y), vec4(p11.z * inv255));
}
