#version 450
// Decoded main (and aux) NV12 pictures -> a BGRA display picture, enlarged by an integer
// scale. One invocation rebuilds one 2x2 block and writes every output texel of it.

layout(local_size_x = 16, local_size_y = 16) in;

layout(set = 0, binding = 0) uniform sampler2D main_y;
layout(set = 0, binding = 1) uniform sampler2D main_uv;
layout(set = 0, binding = 2) uniform sampler2D aux_y;
layout(set = 0, binding = 3) uniform sampler2D aux_uv;
layout(set = 0, binding = 4, rgba8) uniform writeonly image2D display;

layout(push_constant) uniform RecombineParams {
  int width;   // of the decoded pictures
  int height;
  int dual;    // 0: main chroma for all four pixels of a block
  int scale;   // integer enlargement
} params;

// B, G, R, 1 in 0..1: the view's bytes come out in blue, green, red, alpha order.
vec4 bgra(float luma, vec2 chroma) {
  float y = 255.0 * luma - 16.0;
  float u = 255.0 * chroma.x - 128.0;
  float v = 255.0 * chroma.y - 128.0;
  float r = 1.1644 * y + 1.7927 * v;
  float g = 1.1644 * y - 0.2132 * u - 0.5329 * v;
  float b = 1.1644 * y + 2.1124 * u;
  return vec4(clamp(vec3(b, g, r) / 255.0, 0.0, 1.0), 1.0);
}

void put(ivec2 p, vec4 texel) {
  int s = params.scale;
  for (int j = 0; j < s; ++j) {
    for (int i = 0; i < s; ++i) {
      imageStore(display, ivec2(p.x * s + i, p.y * s + j), texel);
    }
  }
}

void main() {
  ivec2 g = ivec2(gl_GlobalInvocationID.xy);
  int x0 = 2 * g.x;
  int y0 = 2 * g.y;
  if (x0 >= params.width || y0 >= params.height) {
    return;
  }
  float y00 = texelFetch(main_y, ivec2(x0, y0), 0).r;
  float y10 = texelFetch(main_y, ivec2(x0 + 1, y0), 0).r;
  float y01 = texelFetch(main_y, ivec2(x0, y0 + 1), 0).r;
  float y11 = texelFetch(main_y, ivec2(x0 + 1, y0 + 1), 0).r;
  vec2 c00 = texelFetch(main_uv, g, 0).rg;
  vec2 c10 = c00;
  vec2 c01 = c00;
  vec2 c11 = c00;
  if (params.dual != 0) {
    int half_height = params.height / 2;
    c10 = texelFetch(aux_uv, g, 0).rg;
    c01 = vec2(texelFetch(aux_y, ivec2(x0, g.y), 0).r,
               texelFetch(aux_y, ivec2(x0, half_height + g.y), 0).r);
    c11 = vec2(texelFetch(aux_y, ivec2(x0 + 1, g.y), 0).r,
               texelFetch(aux_y, ivec2(x0 + 1, half_height + g.y), 0).r);
  }
  put(ivec2(x0, y0), bgra(y00, c00));
  put(ivec2(x0 + 1, y0), bgra(y10, c10));
  put(ivec2(x0, y0 + 1), bgra(y01, c01));
  put(ivec2(x0 + 1, y0 + 1), bgra(y11, c11));
}
