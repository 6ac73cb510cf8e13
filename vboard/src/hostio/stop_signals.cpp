/*
 * Routes SIGINT and SIGTERM to a latching handler for as long as a StopSignals object lives. The
 * latch is not tied to the object: it stays set until clear() is called.
 */
#include "hostio/stop_signals.hpp"

#include <csignal>

namespace vboard::hostio {
namespace {

volatile std::sig_atomic_t latched = 0;
struct sigaction previous_int {};
struct sigaction previous_term {};

extern "C" void latch(int signal) {
  // Later signals do not replace the first: SIGINT (2) followed by SIGTERM (15) leaves 2.
  if (latched == 0) {
    latched = signal;
  }
}

}  // namespace

StopSignals::StopSignals() {
  struct sigaction action {};
  action.sa_handler = latch;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: waits end early
  sigaction(SIGINT, &action, &previous_int);
  sigaction(SIGTERM, &action, &previous_term);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &previous_int, nullptr);
  sigaction(SIGTERM, &previous_term, nullptr);
}

int StopSignals::raised() { return latched; }

void StopSignals::clear() { latched = 0; }

}  // namespace vboard::hostio
