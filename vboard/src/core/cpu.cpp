/*
 * Drives a Unicorn engine as a Cortex-M3: registers are read and written through it, and run()
 * executes until an address, an error or a stop. Stops and PC writes share resume_ with run(),
 * which puts it into the PC once the engine has returned. Without a stop the PC stays where the
 * engine left it. Setup errors throw, while run() hands the engine's error code to its caller.
 */
#include "vboard/core/cpu.hpp"

#include <unicorn/unicorn.h>

#include <array>
#include <stdexcept>
#include <string>

#include "core/code_pages.hpp"

namespace vboard {

namespace {

void check(uc_err err, const char *what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
  }
}

// The table is indexed by the enumerator's value, so its order must follow Reg's.
int uc_reg_id(Reg r) {
  static constexpr int kIds[] = {
      UC_ARM_REG_R0,  UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3,   UC_ARM_REG_R4,      UC_ARM_REG_R5,
      UC_ARM_REG_R6,  UC_ARM_REG_R7,   UC_ARM_REG_R8,      UC_ARM_REG_R9,   UC_ARM_REG_R10,     UC_ARM_REG_R11,
      UC_ARM_REG_R12, UC_ARM_REG_SP,   UC_ARM_REG_LR,      UC_ARM_REG_PC,   UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,
      UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
  };
  return kIds[static_cast<size_t>(r)];
}

}  // namespace

Cpu::Cpu() {
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  // Not UC_MODE_MCLASS: it always yields a Cortex-M33 whatever model is set.
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");
  code_pages_ = std::make_unique<CodePages>(uc_);
}

Cpu::~Cpu() {
  // The code pages were built on the engine handle, so they go before it is closed.
  code_pages_.reset();
  if (uc_ != nullptr) {
    uc_close(uc_);
  }
}

uint32_t Cpu::reg(Reg r) const {
  uint32_t value = 0;
  uc_reg_read(uc_, uc_reg_id(r), &value);
  return value;
}

void Cpu::read_registers(uint32_t (&out)[kRegs]) const {
  static const auto ids = [] {
    std::array<int, kRegs> list{};
    for (size_t r = 0; r < kRegs; ++r) {
      list[r] = uc_reg_id(static_cast<Reg>(r));
    }
    return list;
  }();
  std::array<void *, kRegs> values{};
  for (size_t r = 0; r < kRegs; ++r) {
    out[r] = 0;
    values[r] = &out[r];
  }
  uc_reg_read_batch(uc_, const_cast<int *>(ids.data()), values.data(), static_cast<int>(kRegs));
}

void Cpu::set_reg(Reg r, uint32_t value) {
  uc_reg_write(uc_, uc_reg_id(r), &value);
  if (r == Reg::pc) {
    resume_ = value;
  }
}

void Cpu::refresh_mode_flags() {
  uint32_t nzcv = 0;
  uc_reg_read(uc_, UC_ARM_REG_APSR_NZCV, &nzcv);
  uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &nzcv);
}

// A stop() made before this call is forgotten, since stopped_ is cleared first.
int Cpu::run(uint32_t pc, uint64_t until) {
  stopped_ = false;
  running_ = true;
  resume_ = pc;
  uc_err err;
  {
    const CodePages::Running run(*code_pages_);
    err = uc_emu_start(uc_, pc, until, 0, 0);
  }
  running_ = false;
  if (stopped_) {
    uc_reg_write(uc_, UC_ARM_REG_PC, &resume_);
  }
  return err;
}

void Cpu::stop() {
  stopped_ = true;
  if (running_) {
    uc_emu_stop(uc_);
  }
}

void Cpu::stop_at(uint32_t pc) {
  // Bit 0 keeps Thumb state on the restart: 0x08000100 is kept as 0x08000101.
  resume_ = pc | 1u;
  stop();
}

}  // namespace vboard
