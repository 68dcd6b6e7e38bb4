// The floor of this window stack, measured beside the program by bench/gui_bench.sh: a bare SDL window of
// the program's size with an OpenGL 3 core context, cleared once to the program's accent colour and
// presented, then waiting for events until it is stopped. No fonts, no toolkit, no threads of its own.
#include <SDL.h>
#include <SDL_opengl.h>

int main(int, char**) {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return 1;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_Window* window = SDL_CreateWindow("bare window", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 460, 700,
                                        SDL_WINDOW_OPENGL);
  if (window == nullptr) return 1;
  SDL_GLContext context = SDL_GL_CreateContext(window);
  if (context == nullptr) return 1;
  SDL_GL_SetSwapInterval(1);
  glClearColor(245 / 255.0f, 165 / 255.0f, 36 / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  SDL_GL_SwapWindow(window);
  for (SDL_Event e;;) {
    if (SDL_WaitEvent(&e) && e.type == SDL_QUIT) break;
  }
  SDL_GL_DeleteContext(context);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
