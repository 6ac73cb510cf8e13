// Shared by the image tests: files to load, flattened images and a watch on
// the largest single allocation.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "vboard/image.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hooks (GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                          void (*free_hook)(const volatile void *));
#endif

namespace image_test {

inline std::string test_image(const char *name) { return std::string(TEST_IMAGE_DIR) + "/" + name; }
inline std::string file(const char *name) { return std::string(IMAGE_TEST_FILES) + "/" + name; }

inline std::vector<char> read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of this process's own: ctest runs tests of this executable in
// parallel processes. Removed at exit.
inline std::filesystem::path temp_path(const std::string &name) {
  struct Folder {
    std::filesystem::path path =
        std::filesystem::path(::testing::TempDir()) / ("vboard-image-tests-" + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path / name;
}

inline std::filesystem::path write_temp(const std::string &name, const void *data, size_t size) {
  const auto path = temp_path(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  return path;
}
inline std::filesystem::path write_temp(const std::string &name, const std::vector<char> &bytes) {
  return write_temp(name, bytes.data(), bytes.size());
}
inline std::filesystem::path write_temp(const std::string &name, const std::string &text) {
  return write_temp(name, text.data(), text.size());
}

// Every loaded byte by address.
inline std::map<uint32_t, uint8_t> flatten(const vboard::Image &image) {
  std::map<uint32_t, uint8_t> bytes;
  for (const vboard::Segment &s : image.segments()) {
    for (size_t i = 0; i < s.bytes.size(); ++i) {
      bytes[static_cast<uint32_t>(s.address + i)] = s.bytes[i];
    }
  }
  return bytes;
}

// Little-endian field access into a copy of an ELF file.
template <typename T>
T get(const std::vector<char> &bytes, size_t at) {
  T v{};
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}
template <typename T>
void put(std::vector<char> &bytes, size_t at, T v) {
  std::memcpy(bytes.data() + at, &v, sizeof v);
}

// The largest single allocation while a watch is alive (ASan builds only).
class AllocationWatch {
 public:
  AllocationWatch() {
    install();
    largest_ = 0;
    active_ = true;
  }
  ~AllocationWatch() { active_ = false; }
  static bool available() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
  }
  size_t largest() const { return largest_; }

 private:
  static void on_malloc(const volatile void *, size_t size) {
    if (active_ && size > largest_) {
      largest_ = size;
    }
  }
  static void on_free(const volatile void *) {}
  static void install() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
      return true;
    }();
    (void)installed;
#endif
  }
  static inline std::atomic<bool> active_{false};
  static inline std::atomic<size_t> largest_{0};
};

}  // namespace image_test
