// The few WebView2 COM declarations the window shell uses, written from the published vtable
// order (every slot, in order, IUnknown's three first). Only the methods the shell calls have a
// type; the others are placeholders that keep the later slots in place, and every typed method
// has its slot index checked at compile time. Windows only; included by shell_webview2.cc alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/windows.h"

#include <objidl.h>

namespace hushgate::ui::wv2 {

// A slot the shell never calls.
using Slot = void*;

#define HUSHGATE_SLOT(Vtbl, method, index)                         \
  static_assert(offsetof(Vtbl, method) == (index) * sizeof(void*), \
                #Vtbl "::" #method " must be vtable slot " #index)

struct EventToken {
  std::int64_t Value;
};

struct Color {  // COREWEBVIEW2_COLOR
  BYTE A, R, G, B;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
inline constexpr int ResourceContextAll = 0;

template <class Self>
struct UnknownSlots {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(Self*);
  ULONG(STDMETHODCALLTYPE* Release)(Self*);
};

struct Environment;
struct Controller;
struct WebView;
struct Settings;
struct WebResourceRequestedArgs;
struct WebResourceRequest;
struct WebMessageReceivedArgs;
struct NavigationStartingArgs;
struct NewWindowRequestedArgs;

// ICoreWebView2Environment
struct EnvironmentVtbl {
  UnknownSlots<Environment> unknown;
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)
  (Environment*, HWND, IUnknown* handler);
  HRESULT(STDMETHODCALLTYPE* CreateWebResourceResponse)
  (Environment*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
   IUnknown** response);
  Slot get_BrowserVersionString;
  Slot add_NewBrowserVersionAvailable;
  Slot remove_NewBrowserVersionAvailable;
};
HUSHGATE_SLOT(EnvironmentVtbl, CreateCoreWebView2Controller, 3);
HUSHGATE_SLOT(EnvironmentVtbl, CreateWebResourceResponse, 4);
static_assert(sizeof(EnvironmentVtbl) == 8 * sizeof(void*));

// ICoreWebView2Controller
struct ControllerVtbl {
  UnknownSlots<Controller> unknown;
  Slot get_IsVisible;
  HRESULT(STDMETHODCALLTYPE* put_IsVisible)(Controller*, BOOL);
  Slot get_Bounds;
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(Controller*, RECT);
  Slot from7to23[17];  // zoom, focus and accelerator events, parent window
  HRESULT(STDMETHODCALLTYPE* Close)(Controller*);
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(Controller*, WebView**);
};
HUSHGATE_SLOT(ControllerVtbl, put_IsVisible, 4);
HUSHGATE_SLOT(ControllerVtbl, put_Bounds, 6);
HUSHGATE_SLOT(ControllerVtbl, Close, 24);
HUSHGATE_SLOT(ControllerVtbl, get_CoreWebView2, 25);
static_assert(sizeof(ControllerVtbl) == 26 * sizeof(void*));

// ICoreWebView2Controller2 (the runtime's controller since 1.0.774)
struct Controller2Vtbl {
  ControllerVtbl base;
  Slot get_DefaultBackgroundColor;
  HRESULT(STDMETHODCALLTYPE* put_DefaultBackgroundColor)(Controller*, Color);
};
HUSHGATE_SLOT(Controller2Vtbl, put_DefaultBackgroundColor, 27);

// ICoreWebView2
struct WebViewVtbl {
  UnknownSlots<WebView> unknown;
  HRESULT(STDMETHODCALLTYPE* get_Settings)(WebView*, Settings**);
  Slot get_Source;
  HRESULT(STDMETHODCALLTYPE* Navigate)(WebView*, LPCWSTR);
  Slot NavigateToString;
  HRESULT(STDMETHODCALLTYPE* add_NavigationStarting)(WebView*, IUnknown*, EventToken*);
  Slot from8to26[19];  // navigation, frame, dialog, permission and process events
  HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)
  (WebView*, LPCWSTR script, IUnknown* handler);
  Slot from28to31[4];  // remove script, ExecuteScript, CapturePreview, Reload
  HRESULT(STDMETHODCALLTYPE* PostWebMessageAsJson)(WebView*, LPCWSTR);
  Slot PostWebMessageAsString;
  HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)(WebView*, IUnknown*, EventToken*);
  Slot from35to43[9];  // DevTools, history, stop
  HRESULT(STDMETHODCALLTYPE* add_NewWindowRequested)(WebView*, IUnknown*, EventToken*);
  Slot from45to54[10];  // title, host objects, full screen
  HRESULT(STDMETHODCALLTYPE* add_WebResourceRequested)(WebView*, IUnknown*, EventToken*);
  Slot remove_WebResourceRequested;
  HRESULT(STDMETHODCALLTYPE* AddWebResourceRequestedFilter)(WebView*, LPCWSTR uri, int context);
  Slot RemoveWebResourceRequestedFilter;
  Slot add_WindowCloseRequested;
  Slot remove_WindowCloseRequested;
};
HUSHGATE_SLOT(WebViewVtbl, get_Settings, 3);
HUSHGATE_SLOT(WebViewVtbl, Navigate, 5);
HUSHGATE_SLOT(WebViewVtbl, add_NavigationStarting, 7);
HUSHGATE_SLOT(WebViewVtbl, AddScriptToExecuteOnDocumentCreated, 27);
HUSHGATE_SLOT(WebViewVtbl, PostWebMessageAsJson, 32);
HUSHGATE_SLOT(WebViewVtbl, add_WebMessageReceived, 34);
HUSHGATE_SLOT(WebViewVtbl, add_NewWindowRequested, 44);
HUSHGATE_SLOT(WebViewVtbl, add_WebResourceRequested, 55);
HUSHGATE_SLOT(WebViewVtbl, AddWebResourceRequestedFilter, 57);
static_assert(sizeof(WebViewVtbl) == 61 * sizeof(void*));

// ICoreWebView2Settings
struct SettingsVtbl {
  UnknownSlots<Settings> unknown;
  Slot get_IsScriptEnabled;
  Slot put_IsScriptEnabled;
  Slot get_IsWebMessageEnabled;
  HRESULT(STDMETHODCALLTYPE* put_IsWebMessageEnabled)(Settings*, BOOL);
  Slot get_AreDefaultScriptDialogsEnabled;
  Slot put_AreDefaultScriptDialogsEnabled;
  Slot get_IsStatusBarEnabled;
  HRESULT(STDMETHODCALLTYPE* put_IsStatusBarEnabled)(Settings*, BOOL);
  Slot get_AreDevToolsEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(Settings*, BOOL);
  Slot get_AreDefaultContextMenusEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(Settings*, BOOL);
  Slot get_AreHostObjectsAllowed;
  HRESULT(STDMETHODCALLTYPE* put_AreHostObjectsAllowed)(Settings*, BOOL);
  Slot get_IsZoomControlEnabled;
  HRESULT(STDMETHODCALLTYPE* put_IsZoomControlEnabled)(Settings*, BOOL);
  Slot get_IsBuiltInErrorPageEnabled;
  Slot put_IsBuiltInErrorPageEnabled;
};
HUSHGATE_SLOT(SettingsVtbl, put_IsWebMessageEnabled, 6);
HUSHGATE_SLOT(SettingsVtbl, put_IsStatusBarEnabled, 10);
HUSHGATE_SLOT(SettingsVtbl, put_AreDevToolsEnabled, 12);
HUSHGATE_SLOT(SettingsVtbl, put_AreDefaultContextMenusEnabled, 14);
HUSHGATE_SLOT(SettingsVtbl, put_AreHostObjectsAllowed, 16);
HUSHGATE_SLOT(SettingsVtbl, put_IsZoomControlEnabled, 18);
static_assert(sizeof(SettingsVtbl) == 21 * sizeof(void*));

// ICoreWebView2WebResourceRequestedEventArgs
struct WebResourceRequestedArgsVtbl {
  UnknownSlots<WebResourceRequestedArgs> unknown;
  HRESULT(STDMETHODCALLTYPE* get_Request)(WebResourceRequestedArgs*, WebResourceRequest**);
  Slot get_Response;
  HRESULT(STDMETHODCALLTYPE* put_Response)(WebResourceRequestedArgs*, IUnknown*);
  Slot GetDeferral;
  Slot get_ResourceContext;
};
HUSHGATE_SLOT(WebResourceRequestedArgsVtbl, get_Request, 3);
HUSHGATE_SLOT(WebResourceRequestedArgsVtbl, put_Response, 5);

// ICoreWebView2WebResourceRequest
struct WebResourceRequestVtbl {
  UnknownSlots<WebResourceRequest> unknown;
  HRESULT(STDMETHODCALLTYPE* get_Uri)(WebResourceRequest*, LPWSTR*);
  Slot put_Uri;
  HRESULT(STDMETHODCALLTYPE* get_Method)(WebResourceRequest*, LPWSTR*);
  Slot put_Method;
  Slot get_Content;
  Slot put_Content;
  Slot get_Headers;
};
HUSHGATE_SLOT(WebResourceRequestVtbl, get_Uri, 3);
HUSHGATE_SLOT(WebResourceRequestVtbl, get_Method, 5);

// ICoreWebView2WebMessageReceivedEventArgs
struct WebMessageReceivedArgsVtbl {
  UnknownSlots<WebMessageReceivedArgs> unknown;
  HRESULT(STDMETHODCALLTYPE* get_Source)(WebMessageReceivedArgs*, LPWSTR*);
  HRESULT(STDMETHODCALLTYPE* get_WebMessageAsJson)(WebMessageReceivedArgs*, LPWSTR*);
  Slot TryGetWebMessageAsString;
};
HUSHGATE_SLOT(WebMessageReceivedArgsVtbl, get_Source, 3);
HUSHGATE_SLOT(WebMessageReceivedArgsVtbl, get_WebMessageAsJson, 4);

// ICoreWebView2NavigationStartingEventArgs
struct NavigationStartingArgsVtbl {
  UnknownSlots<NavigationStartingArgs> unknown;
  HRESULT(STDMETHODCALLTYPE* get_Uri)(NavigationStartingArgs*, LPWSTR*);
  Slot get_IsUserInitiated;
  Slot get_IsRedirected;
  Slot get_RequestHeaders;
  Slot get_Cancel;
  HRESULT(STDMETHODCALLTYPE* put_Cancel)(NavigationStartingArgs*, BOOL);
  Slot get_NavigationId;
};
HUSHGATE_SLOT(NavigationStartingArgsVtbl, get_Uri, 3);
HUSHGATE_SLOT(NavigationStartingArgsVtbl, put_Cancel, 8);

// ICoreWebView2NewWindowRequestedEventArgs
struct NewWindowRequestedArgsVtbl {
  UnknownSlots<NewWindowRequestedArgs> unknown;
  Slot get_Uri;
  Slot put_NewWindow;
  Slot get_NewWindow;
  HRESULT(STDMETHODCALLTYPE* put_Handled)(NewWindowRequestedArgs*, BOOL);
  Slot get_Handled;
};
HUSHGATE_SLOT(NewWindowRequestedArgsVtbl, put_Handled, 6);

// Each object is a pointer to its vtable.
struct Environment {
  const EnvironmentVtbl* v;
};
struct Controller {
  const ControllerVtbl* v;
};
struct WebView {
  const WebViewVtbl* v;
};
struct Settings {
  const SettingsVtbl* v;
};
struct WebResourceRequestedArgs {
  const WebResourceRequestedArgsVtbl* v;
};
struct WebResourceRequest {
  const WebResourceRequestVtbl* v;
};
struct WebMessageReceivedArgs {
  const WebMessageReceivedArgsVtbl* v;
};
struct NavigationStartingArgs {
  const NavigationStartingArgsVtbl* v;
};
struct NewWindowRequestedArgs {
  const NewWindowRequestedArgsVtbl* v;
};

// Interface ids: IUnknown, the controller's second version, and the handlers the shell
// implements (every handler is IUnknown plus Invoke in slot 3).
inline constexpr GUID IIDUnknown = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IIDController2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
inline constexpr GUID IIDEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID IIDControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID IIDWebMessageReceived = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID IIDWebResourceRequested = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID IIDNavigationStarting = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID IIDNewWindowRequested = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};

// CreateCoreWebView2EnvironmentWithOptions of WebView2Loader.dll.
using CreateWithOptionsFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browserFolder, LPCWSTR userDataFolder,
                                                     IUnknown* options, IUnknown* handler);
// CreateWebViewEnvironmentWithOptionsInternal of the runtime's EmbeddedBrowserWebView.dll,
// which the loader calls. Not documented by Microsoft: this is the form the open
// reimplementations of the loader use (a flag the loader passes as true, the runtime kind, 0
// for an installed runtime, then the user data folder, the options and the handler).
using CreateInternalFn = HRESULT(STDAPICALLTYPE*)(bool, int runtimeKind, LPCWSTR userDataFolder,
                                                  IUnknown* options, IUnknown* handler);

#undef HUSHGATE_SLOT

}  // namespace hushgate::ui::wv2
