// DMA1 (RM0008 section 13): seven channels with their configuration,
// count, address, flag and flag-clear registers, arbitration by priority
// level then channel number, and one interrupt line per channel.
//
// Peripheral requests are ORed per channel as the chip table routes them
// (RM0008, "Summary of DMA1 requests for each channel"). A request is a
// level: the channel serves it one transfer at a time and acknowledges each
// transfer; the transfer's own access to the peripheral (a USART's DR read
// or write) or the acknowledge (an ADC's or a timer's request) takes the
// request away.
//
// Transfers go through the machine's bus as another master: RAM, flash and
// peripheral registers with their side effects. An access that nothing
// answers sets TEIF and disables the channel. CNDTR can be written only
// while the channel is off (writes while it runs are ignored and warned, as
// are CPAR and CMAR writes, which the manual forbids then); a normal-mode
// channel stops at 0 and stays enabled but idle; a circular one reloads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "vboard/bus/registers.hpp"
#include "vboard/events/event_queue.hpp"
#include "vboard/install/wiring.hpp"
#include "vboard/peripheral.hpp"

namespace vboard {

class Dma final : public Peripheral {
 public:
  static constexpr unsigned kChannels = 7;
  // Cycles from a request to its transfer, and between transfers.
  static constexpr uint64_t kLatencyCycles = 2;
  static constexpr uint64_t kTransferCycles = 5;

  explicit Dma(ModelContext &context);

  uint32_t read(uint32_t offset, Access access) override;

  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override;
  void reset() override;
  void connect(Wiring &wiring) override;

  // Channel 1..7 as software sees it (CCR, CNDTR, CPAR, CMAR) and the
  // transfers it made since power-on.
  uint32_t ccr(unsigned channel) const { return channel_at(channel).ccr; }
  uint32_t cndtr(unsigned channel) const { return channel_at(channel).count; }
  uint32_t cpar(unsigned channel) const { return channel_at(channel).cpar; }
  uint32_t cmar(unsigned channel) const { return channel_at(channel).cmar; }
  uint64_t transfers(unsigned channel) const { return channel_at(channel).transfers; }
  uint32_t isr() const { return isr_; }

 private:
  struct Channel {
    uint32_t ccr = 0, count = 0, reload = 0, cpar = 0, cmar = 0;
    uint32_t next_p = 0, next_m = 0;  // current addresses, loaded at enable and on reload
    uint64_t transfers = 0;
    std::vector<DmaRequest *> requests;
    std::unique_ptr<IrqSource> irq;
  };

  static const RegisterMap<Dma> &registers();
  uint32_t read_isr(const RegRead &r);
  void write_ifcr(const RegWrite &w);
  uint32_t read_ccr(const RegRead &r);
  void write_ccr_register(const RegWrite &w);
  uint32_t read_cndtr(const RegRead &r);
  void write_cndtr(const RegWrite &w);
  uint32_t read_cpar(const RegRead &r);
  void write_cpar(const RegWrite &w);
  uint32_t read_cmar(const RegRead &r);
  void write_cmar(const RegWrite &w);
  void ignore(const RegWrite &w);
  bool refuse_while_enabled(unsigned index, const char *reg_name);
  const Channel &channel_at(unsigned channel) const;
  bool wants_transfer(const Channel &c) const;
  void write_ccr(unsigned index, uint32_t value);
  void schedule_service();
  void service();
  void transfer(unsigned index);
  void flag(unsigned index, uint32_t flags);
  void update_irq(unsigned index);

  std::array<Channel, kChannels> channels_;
  uint32_t isr_ = 0;
  Timer service_;
  unsigned controller_;
};

Dma &dma1(Machine &machine);  // throws std::out_of_range when absent

}  // namespace vboard
