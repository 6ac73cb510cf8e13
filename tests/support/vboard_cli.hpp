// Runs the vboard command line as a script would and captures what it said.
#pragma once

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace vboard_cli {

struct Output {
  int status = -1;                 // exit status; -1 when the tool did not exit normally
  std::string out;                 // standard output as printed
  std::vector<std::string> lines;  // the same, line by line, line ends removed
  std::string err;                 // standard error

  // Timeline lines of one channel, without their time stamp ("board 123#01").
  std::vector<std::string> on(const std::string &channel) const {
    std::vector<std::string> payloads;
    const std::string tag = " " + channel + " ";
    for (const std::string &line : lines) {
      const auto at = line.find(tag);
      if (at != std::string::npos && line.find(' ') == at) {
        payloads.push_back(line.substr(at + tag.size()));
      }
    }
    return payloads;
  }
};

// `args` follow the tool's name, e.g. "run build/kestrel/kestrel.elf --board kestrel".
inline Output run(const std::string &args) {
  static std::atomic<int> serial{0};
  const std::string err_file = ::testing::TempDir() + "vboard_cli_" + std::to_string(getpid()) + "_" +
                               std::to_string(serial++) + ".err";
  const std::string command = std::string(VBOARD_CLI) + " " + args + " 2>" + err_file;
  Output result;
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, pipe) != nullptr) {
      result.out += buf;
    }
    const int raw = pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  std::string line;
  for (char c : result.out) {
    if (c == '\n') {
      result.lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) {
    result.lines.push_back(line);
  }
  std::ifstream err(err_file);
  result.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  std::remove(err_file.c_str());
  return result;
}

}  // namespace vboard_cli
