/*
 * Runs the progress window from creation to closing, with GLFW for the window and input and Dear
 * ImGui over OpenGL for the picture. run_window holds each resource in a local object, declared so
 * that reverse destruction releases texture and ImGui before the window, and the window before
 * GLFW. The event loop updates, paints and presents a frame, then sleeps until input or the next
 * frame is due. A broken X connection leaves by another way: the Xlib handler hands the record's
 * phase and messages to a callback and ends the process if that returns.
 */
#include "window/window.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <X11/Xlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "base/process.hpp"
#include "release/channels.hpp"
#include "window/logo.hpp"
#include "window/screen.hpp"

namespace velkin {
namespace {

// The last error GLFW reported on this thread, or the fallback when it reported none.
std::string glfw_error_text(std::string_view fallback) {
  // GLFW owns the description and may replace it at the next error or on termination, so it is
  // copied into a string at once. Reading it also clears the stored error.
  const char* description = nullptr;
  glfwGetError(&description);
  return description != nullptr && *description != '\0' ? std::string(description) : std::string(fallback);
}

// Created only after glfwInit has succeeded; copying is disabled so that termination happens once.
class GlfwSession {
 public:
  GlfwSession() = default;
  GlfwSession(const GlfwSession&) = delete;
  GlfwSession& operator=(const GlfwSession&) = delete;
  ~GlfwSession() { glfwTerminate(); }
};

struct WindowDestroy {
  void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
using WindowHandle = std::unique_ptr<GLFWwindow, WindowDestroy>;

// Dear ImGui's context with both backends; torn down in reverse order while the GL context is current.
class ImGuiSession {
 public:
  ImGuiSession() { ImGui::CreateContext(); }
  ImGuiSession(const ImGuiSession&) = delete;
  ImGuiSession& operator=(const ImGuiSession&) = delete;
  // The flags limit the shutdown to backends that really started, so a start that failed halfway
  // can be torn down too.
  ~ImGuiSession() {
    if (renderer_) ImGui_ImplOpenGL3_Shutdown();
    if (platform_) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
  }
  bool start(GLFWwindow* window) {
    platform_ = ImGui_ImplGlfw_InitForOpenGL(window, true);
    // The renderer is tried only after the platform backend succeeded. GLSL 1.30 belongs to OpenGL
    // 3.0, the version requested in open_window.
    renderer_ = platform_ && ImGui_ImplOpenGL3_Init("#version 130");
    return renderer_;
  }

 private:
  bool platform_ = false;
  bool renderer_ = false;
};

// Owns one GL texture; the GL context must be current both when it is created and when it is
// destroyed.
class Texture {
 public:
  explicit Texture(const RgbaImage& image) {
    glGenTextures(1, &name_);
    glBindTexture(GL_TEXTURE_2D, name_);
    // The default minifying filter expects mipmaps; only level 0 is uploaded, so without this the
    // texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Clamping keeps linear filtering from mixing in colours from the opposite edge.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Rows are read as tightly packed; at four bytes per pixel their length is a multiple of 4, so
    // this alignment adds no padding.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  ~Texture() { glDeleteTextures(1, &name_); }
  unsigned name() const { return name_; }

 private:
  GLuint name_ = 0;
};

std::optional<MonitorInfo> first_monitor() {
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  if (monitors == nullptr || count < 1) return std::nullopt;
  MonitorInfo info;
  glfwGetMonitorPos(monitors[0], &info.x, &info.y);
  // Without a video mode the size stays 0, and place_window then leaves the position to the window
  // system.
  if (const GLFWvidmode* mode = glfwGetVideoMode(monitors[0])) {
    info.width = mode->width;
    info.height = mode->height;
  }
  // GLFW reports a scale per axis, but only the horizontal one is used for the whole layout.
  float y_scale = 1;
  glfwGetMonitorContentScale(monitors[0], &info.scale, &y_scale);
  return info;
}

std::expected<WindowHandle, std::string> open_window(const WindowPlacement& placement) {
  // Hints persist between window creations, so they start from the defaults.
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  // Shown only once it stands where it belongs, so it does not jump on screen.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUSED, GLFW_TRUE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
  glfwWindowHint(GLFW_SAMPLES, 0);
  glfwWindowHint(GLFW_DEPTH_BITS, 0);
  glfwWindowHint(GLFW_STENCIL_BITS, 0);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  const std::string name(product_name);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, name.c_str());

  WindowHandle window(glfwCreateWindow(placement.width, placement.height, name.c_str(), nullptr, nullptr));
  if (!window) return std::unexpected(glfw_error_text("the window could not be created"));
  if (placement.position) glfwSetWindowPos(window.get(), placement.position->first, placement.position->second);
  return window;
}

void set_icon(GLFWwindow* window) {
  RgbaImage icon = window_icon();
  if (icon.rgba.empty()) {
    glfwSetWindowIcon(window, 0, nullptr);
    return;
  }
  // GLFW copies the pixels before the call returns, so the local image may go away afterwards.
  const GLFWimage image{static_cast<int>(icon.width), static_cast<int>(icon.height), icon.rgba.data()};
  glfwSetWindowIcon(window, 1, &image);
}

// Does nothing if xdg-open is not on the path. The address is passed as one argument of its own.
void open_in_browser(const std::string& address) {
  const auto opener = find_in_path("xdg-open");
  if (!opener) return;
  const std::array<std::string, 1> arguments{address};
  (void)start_detached(*opener, arguments);
}

// Where a broken display connection goes while the window is open. Xlib reports it to its I/O error
// handler from inside whichever call found it (an event wait, a buffer swap) and ends the process if
// the handler returns, so the handler never returns: it carries the launch on without the window.
struct DisplayLossRoute {
  WindowApp* app = nullptr;
  bool opened = false;
  const std::function<void(DisplayLost)>* carry_on = nullptr;
};
// Xlib's handler receives no user data, so the route has to be global, and only one guard can be
// in force at a time.
DisplayLossRoute display_loss_route;

int on_display_io_error(Display* /*display*/) {
  const DisplayLossRoute route = display_loss_route;
  // Cleared before the callback runs: a second display error during it finds no route and goes
  // straight to the exit instead of calling it again.
  display_loss_route = {};
  if (route.app != nullptr && route.carry_on != nullptr && *route.carry_on) {
    WindowApp& app = *route.app;
    (*route.carry_on)(DisplayLost{"the connection to the display was lost", route.opened,
                                  std::move(app.phase), std::move(app.messages), app.started_at.has_value()});
  }
  // _Exit skips atexit handlers and does not write out buffered output, so the streams are flushed
  // by hand.
  std::fflush(nullptr);
  std::_Exit(1);
}

// Routes a broken display connection to `carry_on` for as long as it lives.
class DisplayLossGuard {
 public:
  // Keeps the addresses of both arguments, so the record and the callback must outlive the guard.
  DisplayLossGuard(WindowApp& app, const std::function<void(DisplayLost)>& carry_on)
      : previous_(XSetIOErrorHandler(on_display_io_error)) {
    display_loss_route = {&app, false, &carry_on};
  }
  DisplayLossGuard(const DisplayLossGuard&) = delete;
  DisplayLossGuard& operator=(const DisplayLossGuard&) = delete;
  ~DisplayLossGuard() {
    display_loss_route = {};
    XSetIOErrorHandler(previous_);
  }
  void opened() { display_loss_route.opened = true; }

 private:
  XIOErrorHandler previous_;
};

// Expects an ImGui frame in progress. The viewport uses the framebuffer's size in pixels, which
// can differ from the window's size in screen coordinates.
void render_frame(GLFWwindow* window) {
  ImGui::Render();
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

void run_event_loop(GLFWwindow* window, WindowApp& app, const ScreenResources& screen) {
  const GamesOpener opener = open_in_browser;
  const auto paint = [&](WindowApp& record) { draw_screen(record, screen, opener); };
  const auto now = [] { return WindowClock::now(); };
  while (!glfwWindowShouldClose(window)) {
    const WindowClock::time_point frame_start = now();
    // Both backends prepare their part before ImGui::NewFrame. draw_screen is reached through the
    // paint callback, so update_frame has to call it before render_frame finishes the frame.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    update_frame(app, paint, now);
    render_frame(window);
    // Leaves after the frame is presented, without waiting for more input.
    if (app.close_requested) return;
    // The swap waits for the display's refresh: the wait for input takes only what is left.
    const auto wait = wait_after_frame(frame_start, now());
    if (wait > WindowClock::duration::zero()) {
      glfwWaitEventsTimeout(std::chrono::duration<double>(wait).count());
    } else {
      // With no time left, events are still handled once, so slow frames do not block input or
      // closing.
      glfwPollEvents();
    }
  }
}

}  // namespace

std::expected<void, std::string> run_window(WindowStart start) {
  if (!glfwInit()) return std::unexpected(glfw_error_text("the window system could not be reached"));
  const GlfwSession glfw;

  const WindowPlacement placement = place_window(first_monitor());
  auto window = open_window(placement);
  if (!window) return std::unexpected(std::move(window.error()));
  set_icon(window->get());
  // Texture upload and the renderer's setup both need a current context, so this comes before
  // them.
  glfwMakeContextCurrent(window->get());
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGuiSession imgui;
  // Declared after the window and ImGui, so the texture is deleted while the context still exists.
  // If no logo loads, the screen paints its placeholder.
  std::optional<Texture> logo;
  if (const auto image = load_logo()) logo.emplace(*image);
  // Fonts are added before the renderer backend starts, because the atlas must not be built yet.
  const ScreenResources screen =
      prepare_screen(placement.scale, logo ? std::optional<unsigned>(logo->name()) : std::nullopt);
  if (!imgui.start(window->get())) return std::unexpected(std::string("could not set up OpenGL rendering"));

  // Declared before the guard, so the guard's pointer to it stays valid until the route is
  // cleared.
  WindowApp app;
  app.messages = std::move(start.messages);
  app.base_url = std::move(start.base_url);
  app.launcher = std::move(start.launcher);
  app.no_link = start.no_link;

  // In place before the window is shown, so a connection lost while showing it is already routed.
  DisplayLossGuard display_loss(app, start.on_display_lost);
  glfwShowWindow(window->get());
  if (start.on_open) start.on_open();
  // Marked only after on_open has returned, so a loss during that call is still reported as not
  // opened.
  display_loss.opened();
  run_event_loop(window->get(), app, screen);
  return {};
}

}  // namespace velkin
