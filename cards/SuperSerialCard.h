#pragma once
// The Super Serial Card: a 6551 ACIA at $C0n8-$C0nB, two DIP-switch banks at
// $C0n1/$C0n2, firmware in $Cn00-$CnFF (built in, or the $700-$7FF part of
// an installed 2 KiB ROM image, which then also fills $C800-$CFFF).
//
// No wire sits behind the ACIA but a host byte transport (a telnet client on
// 127.0.0.1). Two threads use the card:
//
//   emulation thread                          transport I/O thread ("SSC")
//   ----------------                          ----------------------------
//   $C0n8 write -> transmitByte -> txFifo ->  drainTransmit (paced, telnet-encoded) -> socket
//   $C0n8 read  <- rxFifo <- receiveBytes  <- telnetFilter <- socket
//   tick: raises the IRQ line                 sets irqSources / irqDirty only
//
// `mutex` serialises them; the byte observer runs on the I/O thread outside
// it. Only the emulation thread calls setIrq: the I/O thread marks irqDirty
// and the next tick brings the line up to date.
//
// Register map (reg = address & 15):
//   0,4  r: switch 1 AND switch 2 ($50)    1,5  r: switch 1 ($FC)
//   2,6  r: switch 2, bit 0 = not CTS ($52) 3,7  r: $FF
//   8    r: received data   w: transmit    9    r: status  w: programmed reset
//   10   rw: command                       11   rw: control
//   12-15: the floating bus (in bare-ACIA mode: 8-11 again, and 0-7 float)

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "cards/SuperSerialTransport.h"
#include "core/SlotPeripheral.h"
#include "services/Types.h"

// What is assumed to sit at the other end of the line.
enum class SerialPeerMode : u8 {
  Auto = 0,
  None = 1,
  Printer = 2,
  PrinterOffline = 3,
  Modem = 4,
  NullModem = 5
};

// Choices fixed when the card is built. The defaults are the machine's.
struct SuperSerialSettings {
  using Clock = std::chrono::steady_clock;

  bool bareAciaMode = false;   // only the ACIA decoded: no switches, ACIA mirrored at 12-15
  bool irqLineEnabled = true;  // false: the card never asserts its IRQ line
  bool rawMode = false;        // bytes pass with no telnet processing and no observer
  SerialPeerMode peerMode = SerialPeerMode::Auto;
  bool printerSpoolEnabled = false;  // transmitted bytes are also kept in the spool
  bool peerAlwaysPresent = false;    // Auto mode: lines as if a client were connected
  bool lineOverride = false;         // the modem lines take the three values below
  bool overrideDcd = true;
  bool overrideDsr = true;
  bool overrideCts = true;
  std::function<Clock::time_point()> steadyClock;  // pacing time source; empty: the steady clock
};

class SuperSerialCard final : public SlotPeripheral {
 public:
  // ---- constants ----
  using Clock = SuperSerialSettings::Clock;
  using ByteObserver = std::function<void(u8)>;

  enum class Register : u8 { data = 8, status = 9, command = 10, control = 11 };
  // Bits of irqSources.
  static constexpr u8 dcdChanged = 0x01;
  static constexpr u8 dsrChanged = 0x02;
  static constexpr u8 receiveFull = 0x04;
  static constexpr u8 transmitEmpty = 0x08;
  // Bits of errorBits (status bits 2-0).
  static constexpr u8 overrunBit = 0x04;
  static constexpr u8 framingBit = 0x02;
  static constexpr u8 parityBit = 0x01;

  static constexpr size_t queueLimit = 4096;      // bytes per direction
  static constexpr size_t replyQueueLimit = 256;  // telnet option replies waiting
  static constexpr size_t spoolLimit = 1u << 20;  // spool bytes kept before a drop
  static constexpr size_t spoolDropBytes = 1u << 19;
  static constexpr size_t romImageBytes = 2048;
  static constexpr u8 defaultDipSwitch1 = 0xFC;
  static constexpr u8 defaultDipSwitch2 = 0x52;
  static constexpr double defaultCpuClockHz = 1022727.0;

  // Telnet bytes and options.
  static constexpr u8 telnetIac = 0xFF;
  static constexpr u8 telnetSe = 0xF0;
  static constexpr u8 telnetSb = 0xFA;
  static constexpr u8 telnetWill = 0xFB;
  static constexpr u8 telnetWont = 0xFC;
  static constexpr u8 telnetDo = 0xFD;
  static constexpr u8 telnetDont = 0xFE;
  static constexpr u8 optionBinary = 0;
  static constexpr u8 optionSuppressGoAhead = 3;

  enum class TelnetState : int { Data, Command, Option, Subnegotiation, SubnegotiationCommand };

  struct ModemLines {
    bool dcd = false;  // carrier detect asserted
    bool dsr = false;  // data set ready asserted
    bool cts = false;  // clear to send asserted
  };

  struct SpoolState {
    size_t bytes = 0;      // bytes held
    u64 droppedBytes = 0;  // bytes dropped from the front so far
  };

  // Character rate of a control-register rate index (low four bits):
  // 1,843,200 Hz / (divisor x 16) / 10 bits per character.
  static double bytesPerSecondFor(int index);

  // ---- construction ----
  explicit SuperSerialCard(int slot, SuperSerialSettings settings = {});
  // Stops the transport before anything else goes.
  ~SuperSerialCard() override;

  // ---- front end (before the machine runs) ----
  // Exactly 2,048 bytes replace the built-in firmware; any other size is refused.
  [[nodiscard]] bool installRom(const std::vector<u8>& image);
  void setByteObserver(ByteObserver observer);
  // Stops and destroys the current transport, then keeps `t` (may be empty).
  void attachTransport(std::unique_ptr<qelp::SuperSerialTransport> t);
  // False without a transport or when it cannot listen.
  [[nodiscard]] bool startTransport(u16 port);

  // ---- transport side (I/O thread) ----
  bool rawMode() const { return settings.rawMode; }
  // Strips telnet commands and NVT line ends in place; returns the bytes kept.
  size_t telnetFilter(u8* buffer, size_t length);
  // Decides and queues the answer to one option request.
  void telnetReply(u8 verb, u8 option);
  // Queues received bytes for the guest, then (when asked) shows them to the observer.
  void onReceived(const u8* data, size_t length, bool notifyObserver);
  // Appends what may be sent now (replies, then paced and encoded data);
  // returns the data bytes taken from the transmit queue.
  size_t drainTransmit(std::vector<u8>& out);
  void onClientConnected();
  void onClientDisconnected();

  // ---- inspection ----
  bool isClientConnected() const { return clientConnected.load(); }
  SpoolState spoolState();

  // ---- SlotPeripheral overrides ----
  std::string_view name() const override { return "Super Serial"; }
  u8 ioRead(u8 reg) override;
  void ioWrite(u8 reg, u8 value) override;
  u8 readSlotRom(u8 offset) override;
  u8 readExpansionRom(u16 offset) override;
  bool peekSlotRom(u8 offset, u8& out) override;
  bool peekExpansionRom(u16 offset, u8& out) override;
  bool claimsExpansionRom() override { return true; }
  bool releasesExpansionRomAt(u16 offset) override { return offset >= 0x700; }
  bool releasesExpansionRomOnReset() override { return true; }
  void onRemoving() override;
  void reset() override;
  void powerOn() override;
  void setCpuClockHz(double hz) override;
  void saveState(std::vector<u8>& out) override;
  void loadState(const u8* data, size_t size) override;
  void tick(int cycles) override;
  bool hasPendingInput() override;

 private:
  // ---- configuration ----
  const SuperSerialSettings settings;

  // ---- owned parts ----
  bool txPendingCr = false;             // telnet: a CR went out as CR LF; an LF next is part of it
  const int cardSlot;                   // the slot the firmware is built for
  std::array<u8, 256> firmware{};       // the built-in slot ROM page
  std::array<u8, romImageBytes> rom{};  // an installed ROM image
  bool romInstalled = false;            // rom replaces the built-in firmware
  std::unique_ptr<qelp::SuperSerialTransport> transport;
  std::atomic<bool> clientConnected{false};  // written by the I/O thread

  // ---- telnet receive state (I/O thread only, but for the reply queue) ----
  TelnetState telnetState = TelnetState::Data;
  bool rxPendingCr = false;    // the last byte delivered in NVT mode was CR
  u8 telnetVerb = 0;           // verb waiting for its option byte; 0 none
  bool peerBinary = false;     // client said WILL BINARY: received bytes are binary
  bool localBinary = false;    // client said DO BINARY: the card transmits binary
  bool peerSga = false;        // client said WILL SUPPRESS-GO-AHEAD (only recorded)
  bool localSga = false;       // client said DO SUPPRESS-GO-AHEAD (only recorded)
  std::vector<u8> replyQueue;  // option replies waiting to be sent, under mutex

  // ---- emulated state: the 6551 and the switches ----
  u8 commandRegister = 0;
  u8 controlRegister = 0;
  u8 lastReceived = 0;  // data byte most recently taken from rxFifo
  u8 dipSwitch1 = defaultDipSwitch1;
  u8 dipSwitch2 = defaultDipSwitch2;      // bit 0 replaced by not-CTS on every read
  bool dtr = false;                       // command bit 0: receiver and transmitter on
  bool receiveIrqEnabled = false;         // dtr and command bit 1 clear
  bool transmitIrqEnabled = false;        // dtr and command bits 3-2 = 01
  bool echo = false;                      // command bit 4: received bytes go back to the peer
  u8 wordLength = 8;                      // data bits: 8 - control bits 6-5
  bool twoStopBits = false;               // control bit 7
  u8 baudIndex = 0;                       // control bits 3-0
  double cpuClockHz = defaultCpuClockHz;  // emulated CPU clock, for the transmit timer
  double txIrqCycles = 0;                 // CPU cycles counted towards the next timed transmit IRQ
  double bytesPerSecond = 0;              // character rate; 0 until the first reset or control write
  u8 errorBits = 0;                       // status bits 2-0: overrun, framing, parity
  std::atomic<u8> irqSources{0};          // pending interrupt causes
  std::atomic<bool> irqDirty{false};      // the IRQ line needs re-evaluating on the emulation thread
  bool carrier = false;                   // last carrier state given to setCarrier
  double txCredit = 0;                    // pacing credit, in bytes
  Clock::time_point lastDrainTime{};      // last pacing update
  bool txHeld = false;                    // a byte written without CTS is held
  u8 heldByte = 0;

  // ---- queues (under mutex) ----
  std::mutex mutex;           // the queues and every register both threads touch
  std::deque<u8> txFifo;      // bytes for the peer, at most queueLimit
  std::deque<u8> rxFifo;      // bytes from the peer, at most queueLimit
  ByteObserver byteObserver;  // sees every received byte, outside the mutex
  std::vector<u8> spool;      // the printer spool
  u64 spoolDroppedBytes = 0;  // bytes dropped from the spool's front
  bool spoolWarned = false;   // the spool warning was logged

  // ---- registers (SuperSerialCard.cpp) ----
  ModemLines modemLines() const;  // caller holds mutex
  bool transmitterFull() const;   // a client is connected and txFifo is full; caller holds mutex
  u8 readStatus();
  u8 readData();
  void writeData(u8 value);
  void programmedReset();
  void writeCommand(u8 value);  // caller holds mutex or runs alone
  void writeControl(u8 value);
  void setCarrier(bool on);
  void updateIrqLine() { setIrq(settings.irqLineEnabled && irqSources.load() != 0); }
  Clock::time_point now() const { return settings.steadyClock ? settings.steadyClock() : Clock::now(); }

  // ---- firmware (SuperSerialCardFirmware.cpp) ----
  void buildFirmware();

  // ---- telnet encoding (SuperSerialCardTelnet.cpp), caller holds mutex ----
  void encodeTransmitByte(u8 b, std::vector<u8>& out);
  void resetTelnetState();

  // ---- queues (SuperSerialCardQueues.cpp) ----
  void receiveBytes(const u8* data, size_t length);
  void transmitByte(u8 b);  // caller holds mutex
};
