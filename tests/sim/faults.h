#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace drv::sim {

// Every kind of trouble the world can bring. Names are what runs print and what the
// command line and the regression table use.
enum class Fault : int {
  kOutage,            // the server refuses every connect for a while
  kLateReply,         // a reply comes after the read time-out
  kNoReply,           // a frame is never answered
  kDoubleReply,       // a frame is answered twice
  kExtraFrameBefore,  // an unsolicited frame ahead of the reply
  kExtraFrameAfter,   // an unsolicited frame after the reply
  kWrongReplyType,    // a stored record answered with a keep-alive instead of its acknowledgement
  kPartialFrame,      // part of a reply frame, then nothing
  kByteByByte,        // a reply trickles in one byte at a time
  kRefuseConnect,     // one connect refused
  kHangConnect,       // a connect that never completes (runs into its time-out)
  kCloseAfterRead,    // the server closes right after reading a frame
  kPoll,              // mtPoll as a reply
  kDisconnect,        // mtDisconnect as a reply
  kDropLink,          // mtDropLink as a reply
  kAccessDenied,      // mtAccessDenied as a reply
  kNoise,             // garbage bytes and garbage lines on the serial line
  kPartialLine,       // a line cut off before its end
  kDeviceLoss,        // the serial device goes away and comes back
  kSpoolUnwritable,   // the spool folder refuses new files for a while
  kWallJump,          // the wall clock jumps: back an hour, forward a day, a DST fall-back
  kStop,              // a clean stop and a restart
  kKill,              // a kill (everything in memory lost) and a restart, nothing live queued
  kKillLive,          // a kill while live records wait in memory for their reply
  kTwoWriters,        // two drivers, each with its receiver and server, on one spool folder
  kNonRegularFile,    // a named pipe among the spool files
  kDiskErrors,        // any step of the disk fails now and then: no space, I/O error, no access, too big
  kSlowDisk,          // disk steps take long; the other driver runs meanwhile
  kPowerCut,          // a power cut: what the syncs had not made durable is kept or lost at random
  kCrashInStep,       // a kill or a power cut at the k-th write, rename or sync inside a step
  kHostName,          // the server is named by a host name; lookups are slow, fail, change their answer
  kCount
};

inline constexpr std::array<std::string_view, static_cast<int>(Fault::kCount)> kFaultNames = {
    "outage",          "late_reply",     "no_reply",          "double_reply",   "extra_frame_before",
    "extra_frame_after", "wrong_reply_type", "partial_frame", "byte_by_byte",   "refuse_connect",
    "hang_connect",    "close_after_read", "mt_poll",         "mt_disconnect",  "mt_drop_link",
    "mt_access_denied", "noise",          "partial_line",      "device_loss",    "spool_unwritable",
    "wall_jump",       "stop",           "kill",              "kill_live",      "two_writers",
    "non_regular_file", "disk_errors",    "slow_disk",         "power_cut",      "crash_in_step",
    "host_name"};

inline std::string_view FaultName(Fault fault) { return kFaultNames[static_cast<int>(fault)]; }

inline bool FaultByName(std::string_view name, Fault& fault) {
  for (int i = 0; i < static_cast<int>(Fault::kCount); ++i) {
    if (kFaultNames[i] == name) {
      fault = static_cast<Fault>(i);
      return true;
    }
  }
  return false;
}

// A set of fault kinds as bits.
struct FaultSet {
  uint64_t bits = 0;
  bool Has(Fault f) const { return (bits >> static_cast<int>(f)) & 1u; }
  void Set(Fault f, bool on = true) {
    if (on) {
      bits |= uint64_t{1} << static_cast<int>(f);
    } else {
      bits &= ~(uint64_t{1} << static_cast<int>(f));
    }
  }
  static FaultSet All() {
    FaultSet set;
    for (int i = 0; i < static_cast<int>(Fault::kCount); ++i) set.Set(static_cast<Fault>(i));
    return set;
  }
  std::string Names() const {
    std::string text;
    for (int i = 0; i < static_cast<int>(Fault::kCount); ++i) {
      if (!Has(static_cast<Fault>(i))) continue;
      if (!text.empty()) text += ", ";
      text += kFaultNames[i];
    }
    return text.empty() ? "none" : text;
  }
};

}  // namespace drv::sim
