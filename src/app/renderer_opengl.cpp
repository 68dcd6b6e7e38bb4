/*
 * Draws the toolkit's frames with an OpenGL 3.0 core context into an offscreen texture that keeps
 * the last frame, so that only the damaged rectangle is cleared and drawn again; the whole texture
 * is then blitted to the window's back buffer and swapped. window_flags sets the context
 * attributes before the window exists, init creates the context, loads the framebuffer functions
 * and starts both toolkit backends, upload_fonts creates the backend's device objects, and
 * new_frame and render run once per frame. shutdown, also run by the destructor, undoes only what
 * its flags and handles show was set up, so it can follow a half-finished init or run twice.
 */
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <algorithm>
#include <string>

#include "app/renderer.hpp"

namespace brenlow {

namespace {

class OpenGlRenderer final : public Renderer {
 public:
  ~OpenGlRenderer() override { shutdown(); }

  // Although const, this changes SDL's global GL attributes; nothing here uses a depth or stencil
  // buffer, since the offscreen framebuffer has only a colour attachment.
  Uint32 window_flags() const override {
    // Attributes must be set before the window is created.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    return SDL_WINDOW_OPENGL;
  }

  Result<void, std::string> init(SDL_Window* window) override {
    window_ = window;
    // The context is made current right after creation because every later step, including loading
    // the function pointers, works on the current context.
    context_ = SDL_GL_CreateContext(window);
    if (context_ == nullptr) return fail(std::string(SDL_GetError()));
    SDL_GL_MakeCurrent(window, context_);
    // 1 waits for vertical sync on each swap; the result is not checked, so a driver without vsync
    // still runs.
    SDL_GL_SetSwapInterval(1);
    // Loaded only now because SDL_GL_GetProcAddress needs a current context.
    if (!gl_.load()) return fail(std::string("OpenGL sem framebuffers"));
    if (!ImGui_ImplSDL2_InitForOpenGL(window, context_)) return fail(std::string("ImGui_ImplSDL2_InitForOpenGL"));
    // Each backend's flag is set only after its init succeeds, so shutdown shuts down only the
    // backends that started.
    sdl_backend_ = true;
    // GLSL 1.30 is the shading language of OpenGL 3.0, the version asked for in window_flags.
    if (!ImGui_ImplOpenGL3_Init("#version 130")) return fail(std::string("ImGui_ImplOpenGL3_Init"));
    gl_backend_ = true;
    return {};
  }

  Result<void, std::string> upload_fonts() override {
    // The shaders and the font texture together: the backend's first NewFrame would otherwise create both
    // again and upload the atlas a second time.
    if (!ImGui_ImplOpenGL3_CreateDeviceObjects()) return fail(std::string("ImGui_ImplOpenGL3_CreateDeviceObjects"));
    return {};
  }

  // The renderer backend first, then the SDL platform backend, which reads the window's size and
  // input for this frame.
  void new_frame() override {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
  }

  Result<void, std::string> render(ImDrawData* draw_data, ImVec4 clear, DamageRect damage) override {
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window_, &w, &h);
    // A minimised window has a zero-sized drawable: nothing is drawn, the kept texture is left
    // alone and the frame still counts as a success.
    if (w <= 0 || h <= 0) return {};
    // A new size drops the old texture, which clears image_valid_ and so forces a whole redraw
    // below.
    if (auto r = keep_image(w, h); !r) return r;
    // The kept image is redrawn where the frame changed; whole when it holds nothing yet or the frame's size
    // is not the image's.
    const DamageRect whole{0, 0, w, h};
    // The damage is clamped to the drawable: {-5, 10, 900, 40} on an 800 x 600 drawable gives {0,
    // 10, 800, 40}.
    DamageRect area{std::max(damage.x0, 0), std::max(damage.y0, 0), std::min(damage.x1, w), std::min(damage.y1, h)};
    // A display of 400 x 300 at framebuffer scale 2 matches an 800 x 600 drawable; any mismatch
    // means the frame's pixels do not line up with the texture's.
    const bool sized = static_cast<int>(draw_data->DisplaySize.x * draw_data->FramebufferScale.x) == w &&
                       static_cast<int>(draw_data->DisplaySize.y * draw_data->FramebufferScale.y) == h;
    // An empty damage also redraws the whole frame here.
    if (!image_valid_ || !sized || area.empty()) area = whole;
    // Whole frames too go through the same clipping, so that a clip rectangle's edge falls on the same pixel
    // in both.
    if (sized && draw_data->FramebufferScale.x == 1.0f && draw_data->FramebufferScale.y == 1.0f &&
        draw_data->DisplayPos.x == 0.0f && draw_data->DisplayPos.y == 0.0f)
      clip_draw_data(*draw_data, area);

    gl_.bind_framebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, w, h);
    glEnable(GL_SCISSOR_TEST);
    // GL's scissor origin is the bottom-left corner: with h = 600 and the area from y0 = 10 to y1
    // = 40, the scissor starts at 560 and is 30 high.
    glScissor(area.x0, h - area.y1, area.x1 - area.x0, area.y1 - area.y0);
    glClearColor(clear.x, clear.y, clear.z, clear.w);
    glClear(GL_COLOR_BUFFER_BIT);
    // The backend sets its own scissor for each draw command.
    glDisable(GL_SCISSOR_TEST);
    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
    // The blit below is itself limited by the scissor test, so it is switched off again whatever
    // state the backend left.
    glDisable(GL_SCISSOR_TEST);
    gl_.bind_framebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
    gl_.bind_framebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // The whole texture is copied each frame, since the back buffer keeps nothing between swaps;
    // same size on both sides, so GL_NEAREST copies pixels exactly.
    gl_.blit_framebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl_.bind_framebuffer(GL_FRAMEBUFFER, 0);
    SDL_GL_SwapWindow(window_);
    // Set only after a full draw and swap, so the next frame may draw just its damage.
    image_valid_ = true;
    return {};
  }

  void shutdown() override {
    // The texture and framebuffer go first and the backends next, while the context that owns
    // their objects still exists; the context is deleted last.
    drop_image();
    if (gl_backend_) ImGui_ImplOpenGL3_Shutdown();
    gl_backend_ = false;
    if (sdl_backend_) ImGui_ImplSDL2_Shutdown();
    sdl_backend_ = false;
    if (context_) SDL_GL_DeleteContext(context_);
    context_ = nullptr;
  }

 private:
  // The framebuffer functions past OpenGL 1.1, from the context.
  struct FramebufferCalls {
    PFNGLGENFRAMEBUFFERSPROC gen_framebuffers = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC delete_framebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bind_framebuffer = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC framebuffer_texture_2d = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC check_framebuffer_status = nullptr;
    PFNGLBLITFRAMEBUFFERPROC blit_framebuffer = nullptr;
    // True only when all six functions were found; init fails otherwise.
    bool load() {
      gen_framebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(SDL_GL_GetProcAddress("glGenFramebuffers"));
      delete_framebuffers = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(SDL_GL_GetProcAddress("glDeleteFramebuffers"));
      bind_framebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(SDL_GL_GetProcAddress("glBindFramebuffer"));
      framebuffer_texture_2d =
          reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DPROC>(SDL_GL_GetProcAddress("glFramebufferTexture2D"));
      check_framebuffer_status =
          reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(SDL_GL_GetProcAddress("glCheckFramebufferStatus"));
      blit_framebuffer = reinterpret_cast<PFNGLBLITFRAMEBUFFERPROC>(SDL_GL_GetProcAddress("glBlitFramebuffer"));
      return gen_framebuffers && delete_framebuffers && bind_framebuffer && framebuffer_texture_2d &&
             check_framebuffer_status && blit_framebuffer;
    }
  };

  // The image every frame is drawn into, `w` x `h`; it keeps the last frame (the window's back buffer is
  // not kept between swaps) and is copied to the back buffer.
  Result<void, std::string> keep_image(int w, int h) {
    // Same size and an existing framebuffer: the kept texture and its contents are reused.
    if (framebuffer_ != 0 && w == image_width_ && h == image_height_) return {};
    drop_image();
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Storage only, no data: the contents are undefined until a whole frame is drawn, which the
    // cleared image_valid_ forces.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    gl_.gen_framebuffers(1, &framebuffer_);
    gl_.bind_framebuffer(GL_FRAMEBUFFER, framebuffer_);
    gl_.framebuffer_texture_2d(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    const GLenum status = gl_.check_framebuffer_status(GL_FRAMEBUFFER);
    gl_.bind_framebuffer(GL_FRAMEBUFFER, 0);
    // The handles stay set on failure; the next call or shutdown drops them.
    if (status != GL_FRAMEBUFFER_COMPLETE) return fail(std::string("framebuffer OpenGL incompleto"));
    image_width_ = w;
    image_height_ = h;
    return {};
  }

  // Clearing image_valid_ here makes the next render draw the whole frame.
  void drop_image() {
    if (framebuffer_ != 0) gl_.delete_framebuffers(1, &framebuffer_);
    framebuffer_ = 0;
    if (texture_ != 0) glDeleteTextures(1, &texture_);
    texture_ = 0;
    image_valid_ = false;
  }

  SDL_Window* window_ = nullptr;
  FramebufferCalls gl_;
  GLuint framebuffer_ = 0;
  GLuint texture_ = 0;
  int image_width_ = 0;
  int image_height_ = 0;
  // True once a whole frame has been drawn into the current texture.
  bool image_valid_ = false;
  SDL_GLContext context_ = nullptr;
  bool sdl_backend_ = false;
  bool gl_backend_ = false;
};

}  // namespace

// Nothing is created until init is called.
std::unique_ptr<Renderer> make_opengl_renderer() { return std::make_unique<OpenGlRenderer>(); }

}  // namespace brenlow
