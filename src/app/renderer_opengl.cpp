#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include "app/renderer.hpp"

namespace brenlow {

namespace {

class OpenGlRenderer final : public Renderer {
 public:
  ~OpenGlRenderer() override { shutdown(); }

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
    context_ = SDL_GL_CreateContext(window);
    if (context_ == nullptr) return fail(std::string(SDL_GetError()));
    SDL_GL_MakeCurrent(window, context_);
    SDL_GL_SetSwapInterval(1);
    if (!ImGui_ImplSDL2_InitForOpenGL(window, context_)) return fail(std::string("ImGui_ImplSDL2_InitForOpenGL"));
    sdl_backend_ = true;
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

  void new_frame() override {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
  }

  Result<void, std::string> render(ImDrawData* draw_data, ImVec4 clear, DamageRect /*damage*/) override {
    // The back buffer is not kept between swaps: every frame is drawn whole.
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window_, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(clear.x, clear.y, clear.z, clear.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
    SDL_GL_SwapWindow(window_);
    return {};
  }

  void shutdown() override {
    if (gl_backend_) ImGui_ImplOpenGL3_Shutdown();
    gl_backend_ = false;
    if (sdl_backend_) ImGui_ImplSDL2_Shutdown();
    sdl_backend_ = false;
    if (context_) SDL_GL_DeleteContext(context_);
    context_ = nullptr;
  }

 private:
  SDL_Window* window_ = nullptr;
  SDL_GLContext context_ = nullptr;
  bool sdl_backend_ = false;
  bool gl_backend_ = false;
};

}  // namespace

std::unique_ptr<Renderer> make_opengl_renderer() { return std::make_unique<OpenGlRenderer>(); }

}  // namespace brenlow
