#include "os/runner.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "os/command_line.h"
#include "os/internal/deadline.h"
#include "os/win32/win32.h"

namespace hushgate::os {
namespace {

using win32::Handle;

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
  return Narrow(wide);
}

// Owns a process attribute list and its memory. The list is deleted before buf_ is freed, as the
// destructor body runs before members go; list_ is set only after initialising worked, so a failed
// Init leaves nothing to delete.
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
    // This call is meant to fail: it only reports the size needed for one attribute.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return false;
    }
    list_ = list;
    // Stores the pointer, not a copy, so the array of handles must outlive this object.
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// "C:\..." or "\\server\...": a path CreateProcess takes as it is, without a search.
bool fullPath(std::wstring_view p) {
  // C:\a and C:/a pass; C:a, which depends on the drive's current folder, and \a do not.
  const bool drive = p.size() >= 3 &&
                     ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) &&
                     p[1] == L':' && (p[2] == L'\\' || p[2] == L'/');
  return drive || p.starts_with(L"\\\\");
}

// A job that ends every process in it when its last handle closes: on time-out, at the end of
// the run, and when this process ends.
Handle newKillingJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) {
    return job;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) {
    // A job without the limit would not kill its processes, so the caller gets null and refuses to
    // run.
    job.reset();
  }
  return job;
}

class Win32Runner final : public Runner {
 public:
  std::string SystemDir() override {
    wchar_t buf[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) {
      return "C:\\Windows\\System32";
    }
    return Narrow(std::wstring_view(buf, n));
  }

  base::Status Start(std::string_view tool, std::string_view commandLine) override {
    const std::wstring app = Widen(tool);
    if (!fullPath(app)) {
      return base::Fail(
          base::WrapAs(base::Error(ErrNotFound), fmt::format("start {}: not a full path", tool)));
    }
    std::wstring line = Widen(commandLine);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    constexpr DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
    // In the System folder, not the caller's current one: a program outliving this process
    // would keep that folder in use (the background deletion could never delete the program
    // folder it was started from).
    const std::wstring dir = Widen(SystemDir());
    // Out of this process's job when it has one that allows it; a job that does not refuses
    // the breakaway, and the program then starts inside it.
    bool started =
        CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE,
                       flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, dir.c_str(), &si, &pi);
    if (!started && GetLastError() == ERROR_ACCESS_DENIED) {
      started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                               dir.c_str(), &si, &pi);
    }
    if (!started) {
      return base::Fail(win32::SystemError("start", tool, GetLastError()));
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
  }

  base::Result<Exit> Run(std::string_view tool, std::span<const std::string> args,
                         base::Duration limit) override {
    const std::wstring app = Widen(tool);
    if (!fullPath(app)) {
      return base::Fail(base::WrapAs(
          base::Error(ErrNotFound),
          fmt::format("start {}: not a full path (a bare name is looked up in the program's "
                      "folder first)",
                      tool)));
    }
    std::string quoted = QuoteArg(tool);
    for (const std::string& a : args) {
      quoted += ' ';
      quoted += QuoteArg(a);
    }
    std::wstring line = Widen(quoted);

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
    Handle job = newKillingJob();
    if (job.get() == nullptr) {
      return base::Fail(win32::SystemError("make a job for", tool, GetLastError()));
    }
    PROCESS_INFORMATION pi{};
    // Suspended until it is in the job, so that nothing it starts can escape the job.
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &si.StartupInfo, &pi)) {
      return base::Fail(win32::SystemError("start", tool, GetLastError()));
    }
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    if (!AssignProcessToJobObject(job.get(), process.get())) {
      const DWORD err = GetLastError();
      TerminateProcess(process.get(), 1);
      return base::Fail(win32::SystemError("put in its job", tool, err));
    }
    ResumeThread(thread.get());
    writeEnd.reset();  // the child holds the only write end now: end of output is its exit
    nul.reset();
    const HANDLE jobHandle = job.get();
    Deadline deadline(limit, [jobHandle] { TerminateJobObject(jobHandle, ERROR_TIMEOUT); });

    Exit result;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      result.Output.append(buf, n);
    }
    WaitForSingleObject(process.get(), INFINITE);
    if (deadline.Cancel()) {
      return base::Fail(
          base::WrapAs(base::Error(ErrTimedOut),
                       fmt::format("run {}: ended after {}, with every process it started", tool,
                                   base::FormatDuration(limit))));
    }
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
