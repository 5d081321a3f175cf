#include "os/runner.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "os/win32/win32.h"

namespace hushgate::os {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* put() {
    reset();
    return &h_;
  }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) {
      CloseHandle(h_);
    }
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// One argument as the C runtime's command-line parser (CommandLineToArgvW) reads it back.
void appendQuoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back(L'"');
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++slashes;
      ++i;
    }
    if (i == arg.size()) {
      line.append(slashes * 2, L'\\');  // before the closing quote
      break;
    }
    if (arg[i] == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line.push_back(arg[i]);
  }
  line.push_back(L'"');
}

// Console tools write to a pipe in the OEM code page; the rest of the program reads UTF-8.
std::string fromOEM(const std::string& bytes) {
  if (bytes.empty()) {
    return bytes;
  }
  const int n =
      MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) {
    return bytes;
  }
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return win32::Narrow(wide);
}

class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_ != nullptr) {
      DeleteProcThreadAttributeList(list_);
    }
  }
  // Only `handles` are inherited, so a tool started at the same time on another thread does
  // not hold our pipe open.
  bool Init(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return false;
    }
    list_ = list;
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class Win32Runner final : public Runner {
 public:
  base::Result<Exit> Run(std::string_view tool, std::span<const std::string> args) override {
    std::wstring line;
    appendQuoted(line, win32::Widen(tool));
    for (const std::string& a : args) {
      line.push_back(L' ');
      appendQuoted(line, win32::Widen(a));
    }

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle readEnd, writeEnd;
    if (!CreatePipe(readEnd.put(), writeEnd.put(), &inherit, 0) ||
        !SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) {
      return base::Fail(win32::SystemError("start", tool, GetLastError()));
    }
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));
    if (nul.get() == INVALID_HANDLE_VALUE) {
      return base::Fail(win32::SystemError("start", tool, GetLastError()));
    }
    HANDLE inherited[] = {nul.get(), writeEnd.get()};
    AttributeList attrs;
    if (!attrs.Init(inherited, 2)) {
      return base::Fail(win32::SystemError("start", tool, GetLastError()));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = writeEnd.get();
    si.StartupInfo.hStdError = writeEnd.get();
    si.lpAttributeList = attrs.get();
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
      return base::Fail(win32::SystemError("start", tool, GetLastError()));
    }
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    writeEnd.reset();  // the child holds the only write end now: end of output is its exit
    nul.reset();

    Exit result;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      result.Output.append(buf, n);
    }
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) {
      return base::Fail(win32::SystemError("wait for", tool, GetLastError()));
    }
    result.Code = static_cast<int>(code);
    result.Output = fromOEM(result.Output);
    return result;
  }
};

}  // namespace

std::unique_ptr<Runner> NewRunner() {
  return std::make_unique<Win32Runner>();
}

}  // namespace hushgate::os
