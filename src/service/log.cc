#include "service/log.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/log.h"

namespace hushgate::service {

base::Status setupLog(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p = fs::u8path(path);
  std::error_code ec;
  if (const auto size = fs::file_size(p, ec); !ec && size > MaxLogBytes) {
    fs::remove(p, ec);
  }
  auto file = std::make_shared<std::ofstream>(p, std::ios::binary | std::ios::app);
  if (!*file) {
    return base::Fail(base::Errorf("log: cannot open {}", path));
  }
  // The sink runs under the process log's lock, one line at a time.
  base::SetLogSink([file](std::string_view line) {
    file->write(line.data(), static_cast<std::streamsize>(line.size()));
    file->flush();
  });
  return {};
}

}  // namespace hushgate::service
