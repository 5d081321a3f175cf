// The Windows window shell: a frameless fixed window hosting the WebView2 runtime. The page is
// served from the program's own files on NativeOrigin (WebResourceRequested), talks to the
// shell through the script of NativeScript (WebMessageReceived, PostWebMessageAsJson), and may
// not navigate anywhere else. The decisions live in native_bridge.h; this file carries them
// across COM.
//
// Threads: the window, the web view and every COM call stay on the thread that runs Run (a
// single-threaded apartment). App calls run on a small pool, since they wait on the service;
// their answers come back to the window thread through a queue and a posted window message.
// Asio first: it brings winsock2.h, which must come before windows.h.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
// clang-format off
#include "cmd/hushgate-ui/webview2_com.h"
#include <dwmapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/log.h"
#include "cmd/hushgate-ui/shell.h"
#include "os/wide.h"
#include "os/windows.h"
#include "ui/native_bridge.h"

namespace hushgate::ui {
namespace {

inline constexpr base::Fixed ErrNoRuntime{
    "the Microsoft Edge WebView2 Runtime is not installed: install it "
    "(https://developer.microsoft.com/microsoft-edge/webview2/) and start Hushgate again"};

constexpr UINT replyMessage = WM_APP + 1;
constexpr int poolThreads = 4;
constexpr wchar_t windowClass[] = L"HushgateWindow";
constexpr wchar_t title[] = L"Hushgate";
// Where the runtime's updater registers the installed Evergreen runtime (its 32-bit view).
constexpr wchar_t runtimeKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Corner rounding: attributes of the desktop window manager and their values.
constexpr DWORD cornerPreference = 33, cornerRound = 2, borderColour = 34, borderGrey = 0x00262626;
constexpr int cornerTries = 15;
constexpr std::chrono::milliseconds cornerPause{200};

// A string the runtime handed over (freed with CoTaskMemFree).
std::string taken(LPWSTR w) {
  std::string s = w != nullptr ? os::Narrow(w) : std::string();
  CoTaskMemFree(w);
  return s;
}

base::Error hrError(std::string_view what, HRESULT hr) {
  return base::Errorf("window: {}: error 0x{:08x}", what, static_cast<std::uint32_t>(hr));
}

// Drops one reference of a runtime object.
template <class T>
void release(T*& p) {
  if (p != nullptr) {
    p->v->unknown.Release(p);
    p = nullptr;
  }
}

// A completion or event handler the runtime calls: IUnknown and Invoke(a, b).
template <class A, class B>
class Callback {
 public:
  using Fn = std::function<HRESULT(A, B)>;
  // A new handler holding one reference, which the caller drops after handing it over.
  static IUnknown* New(const GUID& iid, Fn fn) {
    return reinterpret_cast<IUnknown*>(new Callback(iid, std::move(fn)));
  }

 private:
  struct Vtbl {
    wv2::UnknownSlots<Callback> unknown;
    HRESULT(STDMETHODCALLTYPE* Invoke)(Callback*, A, B);
  };
  static_assert(offsetof(Vtbl, Invoke) == 3 * sizeof(void*), "Invoke must be slot 3");

  Callback(const GUID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}

  static HRESULT STDMETHODCALLTYPE queryInterface(Callback* self, REFIID riid, void** out) {
    if (out == nullptr) {
      return E_POINTER;
    }
    if (IsEqualGUID(riid, wv2::IIDUnknown) || IsEqualGUID(riid, self->iid_)) {
      addRef(self);
      *out = self;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE addRef(Callback* self) { return ++self->refs_; }
  static ULONG STDMETHODCALLTYPE releaseRef(Callback* self) {
    const ULONG n = --self->refs_;
    if (n == 0) {
      delete self;
    }
    return n;
  }
  static HRESULT STDMETHODCALLTYPE invoke(Callback* self, A a, B b) { return self->fn_(a, b); }

  static constexpr Vtbl vtable{{queryInterface, addRef, releaseRef}, invoke};

  const Vtbl* vtbl_ = &vtable;  // first: the runtime sees a COM object
  std::atomic<ULONG> refs_{1};
  GUID iid_;
  Fn fn_;
};

// The runtime's entry: WebView2Loader.dll beside the program, else the installed Evergreen
// runtime's client library.
struct runtimeEntry {
  wv2::CreateWithOptionsFn Loader = nullptr;
  wv2::CreateInternalFn Internal = nullptr;
};

template <class F>
F procedure(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

std::optional<std::string> registryText(HKEY root, const wchar_t* key, const wchar_t* value) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &k) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0;
  DWORD size = 0;
  std::optional<std::string> text;
  if (RegQueryValueExW(k, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_SZ && size > 0 && size < 64 * 1024) {
    std::wstring w(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(w.data()), &size) ==
        ERROR_SUCCESS) {
      text = os::Narrow(w.c_str());
    }
  }
  RegCloseKey(k);
  return text;
}

std::optional<runtimeEntry> findRuntime() {
  // Only from the program's own folder: never from the working folder or the search path.
  if (HMODULE m =
          LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR)) {
    if (auto f =
            procedure<wv2::CreateWithOptionsFn>(m, "CreateCoreWebView2EnvironmentWithOptions")) {
      return runtimeEntry{.Loader = f};
    }
    FreeLibrary(m);
  }
  // Machine-wide first, then the user's own install, as the runtime's loader looks.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const std::optional<std::string> folder = registryText(root, runtimeKey, L"EBWebView");
    if (!folder) {
      continue;
    }
    auto library = RuntimeClientLibrary(*folder, "x64");
    if (!library) {
      base::Log("window: " + library.error().Text() + ": " + *folder);
      continue;
    }
    HMODULE m = LoadLibraryExW(os::Widen(*library).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (m == nullptr) {
      continue;
    }
    if (auto f =
            procedure<wv2::CreateInternalFn>(m, "CreateWebViewEnvironmentWithOptionsInternal")) {
      return runtimeEntry{.Internal = f};
    }
    FreeLibrary(m);
  }
  return std::nullopt;
}

// The web view's own writable folder: %LOCALAPPDATA%\Hushgate\WebView2.
base::Result<std::wstring> userDataFolder() {
  PWSTR local = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
  if (FAILED(hr)) {
    CoTaskMemFree(local);
    return base::Fail(hrError("no local application data folder", hr));
  }
  std::wstring folder = std::wstring(local) + L"\\Hushgate";
  CoTaskMemFree(local);
  for (const std::wstring& f : {folder, folder + L"\\WebView2"}) {
    if (!CreateDirectoryW(f.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return base::Fail(
          base::Errorf("window: cannot create {}: error {}", os::Narrow(f), GetLastError()));
    }
  }
  return folder + L"\\WebView2";
}

// Started from Explorer the program has neither a console nor a place for its text (see
// UseStartersConsole): such a person gets the text in a message box.
void tellPerson(const base::Error& err) {
  const HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
  if ((out != nullptr && out != INVALID_HANDLE_VALUE) || GetConsoleWindow() != nullptr) {
    return;
  }
  MessageBoxW(nullptr, os::Widen(err.Text()).c_str(), title, MB_OK | MB_ICONERROR);
}

// Makes the process aware of each screen's scale (Windows 10 1703 and later; earlier ones
// keep stretching the window) and returns the primary screen's dots per inch.
UINT beDPIAware() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  using setContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  using systemDPI = UINT(WINAPI*)();
  if (user32 == nullptr) {
    return 96;
  }
  const auto set = reinterpret_cast<setContext>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  const auto get = reinterpret_cast<systemDPI>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForSystem")));
  if (set == nullptr || get == nullptr ||
      (!set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) && GetLastError() != ERROR_ACCESS_DENIED)) {
    return 96;  // ERROR_ACCESS_DENIED: already set (by a manifest or an earlier call)
  }
  const UINT dpi = get();
  return dpi == 0 ? 96 : dpi;
}

// One run of the window.
class host {
 public:
  explicit host(App& app) : app_(app) {}
  ~host() {
    if (background_ != nullptr) {
      DeleteObject(background_);
    }
  }
  host(const host&) = delete;
  host& operator=(const host&) = delete;

  base::Status Run();

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  base::Status createWindow();
  void fail(base::Error err);
  void stop();
  void fitWebView();
  HRESULT onEnvironment(HRESULT hr, wv2::Environment* env);
  HRESULT onController(HRESULT hr, wv2::Controller* controller);
  base::Status setUp();
  HRESULT onResource(wv2::WebResourceRequestedArgs* args);
  HRESULT onMessage(wv2::WebMessageReceivedArgs* args);
  HRESULT onNavigation(wv2::NavigationStartingArgs* args);
  void deliverReplies();
  void roundCorners();

  App& app_;
  HWND hwnd_ = nullptr;
  HBRUSH background_ = nullptr;
  wv2::Environment* env_ = nullptr;
  wv2::Controller* controller_ = nullptr;
  wv2::WebView* webview_ = nullptr;
  std::optional<base::Error> failure_;
  boost::asio::thread_pool pool_{poolThreads};
  std::mutex repliesMu_;
  std::deque<std::string> replies_;
  base::Context cornersCtx_;  // what roundCorners waits on; cancelled when the window ends
  std::jthread corners_;
};

LRESULT CALLBACK host::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      break;
    }
    case WM_SIZE:
      if (self != nullptr) {
        self->fitWebView();
      }
      return 0;
    case WM_DPICHANGED: {
      // Moved to a screen of another scale: Windows suggests the window's new rectangle.
      const auto* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case replyMessage:
      if (self != nullptr) {
        self->deliverReplies();
      }
      return 0;
    case WM_CLOSE:
      if (self != nullptr) {
        self->stop();
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

base::Status host::createWindow() {
  background_ =
      CreateSolidBrush(RGB(WindowSettings::Red, WindowSettings::Green, WindowSettings::Blue));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  wc.hbrBackground = background_;
  wc.lpszClassName = windowClass;
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return base::Fail(base::Errorf("window: RegisterClassEx: error {}", GetLastError()));
  }
  // Sharp at every display scale: the window is sized in pixels of the screen's scale and the
  // web view follows it (Windows would otherwise stretch a 96-dpi bitmap).
  const UINT dpi = beDPIAware();
  const int width = MulDiv(WindowSettings::Width, static_cast<int>(dpi), 96);
  const int height = MulDiv(WindowSettings::Height, static_cast<int>(dpi), 96);
  // Centred on the primary screen's work area.
  RECT work{0, 0, width, height};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int x = work.left + (work.right - work.left - width) / 2;
  const int y = work.top + (work.bottom - work.top - height) / 2;
  // No frame, no sizing border: the page draws its own title bar.
  hwnd_ = CreateWindowExW(0, windowClass, title, WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX, x, y,
                          width, height, nullptr, nullptr, wc.hInstance, this);
  if (hwnd_ == nullptr) {
    return base::Fail(base::Errorf("window: CreateWindowEx: error {}", GetLastError()));
  }
  base::Log(fmt::format("window: created, {}x{} at {} dpi", WindowSettings::Width,
                        WindowSettings::Height, dpi));
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  return {};
}

void host::fail(base::Error err) {
  if (!failure_) {
    failure_ = std::move(err);
  }
  stop();
}

// Ends the run: the web view closes first, then the window (whose end ends the loop).
void host::stop() {
  if (controller_ != nullptr) {
    controller_->v->Close(controller_);
  }
  if (hwnd_ != nullptr) {
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }
}

void host::fitWebView() {
  RECT r;
  if (controller_ != nullptr && hwnd_ != nullptr && GetClientRect(hwnd_, &r)) {
    controller_->v->put_Bounds(controller_, r);
  }
}

HRESULT host::onEnvironment(HRESULT hr, wv2::Environment* env) {
  if (FAILED(hr) || env == nullptr) {
    fail(hrError("the web view runtime did not start", hr));
    return S_OK;
  }
  if (hwnd_ == nullptr) {
    return S_OK;
  }
  env->v->unknown.AddRef(env);
  env_ = env;
  IUnknown* done = Callback<HRESULT, wv2::Controller*>::New(
      wv2::IIDControllerCompleted,
      [this](HRESULT h, wv2::Controller* c) { return onController(h, c); });
  hr = env_->v->CreateCoreWebView2Controller(env_, hwnd_, done);
  done->Release();
  if (FAILED(hr)) {
    fail(hrError("the web view was not created", hr));
  }
  return S_OK;
}

HRESULT host::onController(HRESULT hr, wv2::Controller* controller) {
  if (FAILED(hr) || controller == nullptr) {
    fail(hrError("the web view was not created", hr));
    return S_OK;
  }
  if (hwnd_ == nullptr) {
    controller->v->Close(controller);
    return S_OK;
  }
  controller->v->unknown.AddRef(controller);
  controller_ = controller;
  if (base::Status st = setUp(); !st) {
    fail(st.error());
  }
  return S_OK;
}

base::Status host::setUp() {
  HRESULT hr = controller_->v->get_CoreWebView2(controller_, &webview_);
  if (FAILED(hr) || webview_ == nullptr) {
    return base::Fail(hrError("no web view in its controller", hr));
  }
  // The page's background while nothing is drawn yet; older runtimes lack it (white then).
  void* second = nullptr;
  if (SUCCEEDED(
          controller_->v->unknown.QueryInterface(controller_, wv2::IIDController2, &second))) {
    auto* c2 = static_cast<wv2::Controller*>(second);
    reinterpret_cast<const wv2::Controller2Vtbl*>(c2->v)->put_DefaultBackgroundColor(
        c2, wv2::Color{WindowSettings::Alpha, WindowSettings::Red, WindowSettings::Green,
                       WindowSettings::Blue});
    release(c2);
  }
  fitWebView();
  controller_->v->put_IsVisible(controller_, TRUE);

  wv2::Settings* settings = nullptr;
  hr = webview_->v->get_Settings(webview_, &settings);
  if (FAILED(hr) || settings == nullptr) {
    return base::Fail(hrError("no web view settings", hr));
  }
  settings->v->put_IsWebMessageEnabled(settings, TRUE);
  settings->v->put_AreDevToolsEnabled(settings, FALSE);
  settings->v->put_AreDefaultContextMenusEnabled(settings, FALSE);
  settings->v->put_IsStatusBarEnabled(settings, FALSE);
  settings->v->put_IsZoomControlEnabled(settings, FALSE);
  settings->v->put_AreHostObjectsAllowed(settings, FALSE);
  release(settings);

  hr = webview_->v->AddScriptToExecuteOnDocumentCreated(webview_, os::Widen(NativeScript()).c_str(),
                                                        nullptr);
  if (FAILED(hr)) {
    return base::Fail(hrError("the bridge script was refused", hr));
  }
  hr = webview_->v->AddWebResourceRequestedFilter(
      webview_, os::Widen(std::string(NativeOrigin) + "/*").c_str(), wv2::ResourceContextAll);
  if (FAILED(hr)) {
    return base::Fail(hrError("the page files cannot be served", hr));
  }
  wv2::EventToken token{};
  IUnknown* h = Callback<wv2::WebView*, wv2::WebResourceRequestedArgs*>::New(
      wv2::IIDWebResourceRequested,
      [this](wv2::WebView*, wv2::WebResourceRequestedArgs* a) { return onResource(a); });
  hr = webview_->v->add_WebResourceRequested(webview_, h, &token);
  h->Release();
  if (FAILED(hr)) {
    return base::Fail(hrError("the page files cannot be served", hr));
  }
  h = Callback<wv2::WebView*, wv2::WebMessageReceivedArgs*>::New(
      wv2::IIDWebMessageReceived,
      [this](wv2::WebView*, wv2::WebMessageReceivedArgs* a) { return onMessage(a); });
  hr = webview_->v->add_WebMessageReceived(webview_, h, &token);
  h->Release();
  if (FAILED(hr)) {
    return base::Fail(hrError("the page's messages cannot be received", hr));
  }
  h = Callback<wv2::WebView*, wv2::NavigationStartingArgs*>::New(
      wv2::IIDNavigationStarting,
      [this](wv2::WebView*, wv2::NavigationStartingArgs* a) { return onNavigation(a); });
  hr = webview_->v->add_NavigationStarting(webview_, h, &token);
  h->Release();
  if (FAILED(hr)) {
    return base::Fail(hrError("navigation cannot be guarded", hr));
  }
  // No new window opens from the page, whatever asks for one (the page itself never does).
  h = Callback<wv2::WebView*, wv2::NewWindowRequestedArgs*>::New(
      wv2::IIDNewWindowRequested, [](wv2::WebView*, wv2::NewWindowRequestedArgs* a) {
        a->v->put_Handled(a, TRUE);
        return S_OK;
      });
  hr = webview_->v->add_NewWindowRequested(webview_, h, &token);
  h->Release();
  if (FAILED(hr)) {
    return base::Fail(hrError("new windows cannot be refused", hr));
  }
  hr = webview_->v->Navigate(webview_, os::Widen(NativeStartURL).c_str());
  if (FAILED(hr)) {
    return base::Fail(hrError("the page did not open", hr));
  }
  return {};
}

HRESULT host::onResource(wv2::WebResourceRequestedArgs* args) {
  wv2::WebResourceRequest* request = nullptr;
  if (FAILED(args->v->get_Request(args, &request)) || request == nullptr) {
    return S_OK;
  }
  LPWSTR uri = nullptr;
  LPWSTR method = nullptr;
  const bool read = SUCCEEDED(request->v->get_Uri(request, &uri)) &&
                    SUCCEEDED(request->v->get_Method(request, &method));
  const std::string u = taken(uri);
  const std::string m = taken(method);
  release(request);
  if (!read || env_ == nullptr) {
    return S_OK;
  }
  const NativeResponse r = ServeNative(m, u);
  IStream* body = SHCreateMemStream(reinterpret_cast<const BYTE*>(r.Body.data()),
                                    static_cast<UINT>(r.Body.size()));
  IUnknown* response = nullptr;
  if (SUCCEEDED(env_->v->CreateWebResourceResponse(env_, body, r.Status, os::Widen(r.Reason).c_str(),
                                                   os::Widen(r.Headers).c_str(), &response))) {
    args->v->put_Response(args, response);
    response->Release();
  }
  if (body != nullptr) {
    body->Release();
  }
  return S_OK;
}

HRESULT host::onMessage(wv2::WebMessageReceivedArgs* args) {
  // Only the page itself speaks to the shell.
  LPWSTR source = nullptr;
  if (FAILED(args->v->get_Source(args, &source)) || !IsNativeOrigin(taken(source))) {
    return S_OK;
  }
  LPWSTR text = nullptr;
  if (FAILED(args->v->get_WebMessageAsJson(args, &text))) {
    return S_OK;
  }
  auto m = ParseNativeMessage(taken(text));
  if (!m) {
    base::Log(m.error().Text());
    return S_OK;
  }
  switch (m->Kind) {
    case NativeKind::Call:
      boost::asio::post(pool_, [this, msg = std::move(*m), hwnd = hwnd_] {
        std::string reply = NativeReply(msg.Id, app_.Call(msg.Op, msg.Args));
        {
          std::lock_guard lock(repliesMu_);
          replies_.push_back(std::move(reply));
        }
        PostMessageW(hwnd, replyMessage, 0, 0);
      });
      break;
    case NativeKind::Quit:
      // After this event, not inside it.
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      break;
    case NativeKind::Minimise:
      ShowWindow(hwnd_, SW_MINIMIZE);
      break;
    case NativeKind::Drag: {
      // The title bar is pressed: hand the press to the window manager as one on a caption.
      POINT p{};
      GetCursorPos(&p);
      ReleaseCapture();
      PostMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(p.x, p.y));
      break;
    }
    case NativeKind::Ready:
      if (!corners_.joinable()) {
        corners_ = std::jthread([this] { roundCorners(); });
      }
      break;
    case NativeKind::Open:
      if (AllowedExternalURL(m->URL)) {
        ShellExecuteW(nullptr, L"open", os::Widen(m->URL).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      } else {
        base::Log("window: refused to open " + m->URL.substr(0, 200));
      }
      break;
  }
  return S_OK;
}

HRESULT host::onNavigation(wv2::NavigationStartingArgs* args) {
  LPWSTR uri = nullptr;
  const bool read = SUCCEEDED(args->v->get_Uri(args, &uri));
  if (!read || !IsNativeOrigin(taken(uri))) {
    args->v->put_Cancel(args, TRUE);
  }
  return S_OK;
}

void host::deliverReplies() {
  std::deque<std::string> ready;
  {
    std::lock_guard lock(repliesMu_);
    ready.swap(replies_);
  }
  for (const std::string& r : ready) {
    if (webview_ != nullptr) {
      webview_->v->PostWebMessageAsJson(webview_, os::Widen(r).c_str());
    }
  }
}

// Rounded corners and a grey border from the desktop window manager (Windows 11; older
// versions refuse the attributes, which is fine). The window is looked up by its title.
void host::roundCorners() {
  for (int i = 0; i < cornerTries; ++i) {
    if (HWND w = FindWindowW(nullptr, title)) {
      DwmSetWindowAttribute(w, cornerPreference, &cornerRound, sizeof cornerRound);
      DwmSetWindowAttribute(w, borderColour, &borderGrey, sizeof borderGrey);
      return;
    }
    if (!cornersCtx_.Wait(cornerPause)) {
      return;
    }
  }
}

base::Status host::Run() {
  if (base::Status st = createWindow(); !st) {
    return st;
  }
  std::optional<runtimeEntry> runtime = findRuntime();
  if (!runtime) {
    stop();
    tellPerson(ErrNoRuntime);
    return base::Fail(ErrNoRuntime);
  }
  auto folder = userDataFolder();
  if (!folder) {
    stop();
    return base::Fail(folder.error());
  }
  IUnknown* done = Callback<HRESULT, wv2::Environment*>::New(
      wv2::IIDEnvironmentCompleted,
      [this](HRESULT h, wv2::Environment* e) { return onEnvironment(h, e); });
  // No environment options: the runtime's defaults.
  const HRESULT hr = runtime->Loader != nullptr
                         ? runtime->Loader(nullptr, folder->c_str(), nullptr, done)
                         : runtime->Internal(true, 0, folder->c_str(), nullptr, done);
  done->Release();
  if (FAILED(hr)) {
    stop();
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      tellPerson(ErrNoRuntime);
      return base::Fail(ErrNoRuntime);
    }
    return base::Fail(hrError("the web view runtime did not start", hr));
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  // Calls under way finish (their answers go nowhere); then the runtime's objects go.
  pool_.join();
  if (corners_.joinable()) {
    cornersCtx_.Cancel();
    corners_.join();
  }
  release(webview_);
  release(controller_);
  release(env_);
  if (failure_) {
    tellPerson(*failure_);
    return base::Fail(*failure_);
  }
  return {};
}

class webView2Shell final : public Shell {
 public:
  base::Status Run(App& app) override {
    const HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(co)) {
      return base::Fail(hrError("COM did not start", co));
    }
    app.SetContext(this);
    base::Status st;
    {
      host h(app);
      st = h.Run();
    }
    CoUninitialize();
    return st;
  }
};

}  // namespace

std::unique_ptr<Shell> NativeShell() {
  return std::make_unique<webView2Shell>();
}

}  // namespace hushgate::ui
