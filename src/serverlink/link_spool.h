#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace drv {

// The spool as the server link sees it. Every call comes on the link thread.
class LinkSpool {
 public:
  virtual ~LinkSpool() = default;
  // A live record (mtEvent or mtLinkState) its connection could not deliver: it is kept
  // exactly as if it had arrived while the link was down, and is on disk when this returns.
  virtual void SpoolUndelivered(uint32_t type, std::span<const uint8_t> payload) = 0;
  // The reply read right after the message of spool file `path` was an acknowledgement.
  virtual void SpoolAcknowledged(const std::string& path) = 0;
  // The server answered the message of `path` without acknowledging it.
  virtual void ReplayAnswered(const std::string& path) = 0;
  // An established connection ended while the message of `path` was written or awaited
  // its reply.
  virtual void ReplayInterrupted(const std::string& path) = 0;
  // The message of `path` left the queue unanswered because its connection ended or never
  // came up; the file may go again on another connection.
  virtual void ReplayWithdrawn(const std::string& /*path*/) {}
  // A connection has just been established: the next replay step may send at once.
  virtual void ReleaseReplayWait() = 0;

  // Hooks of the journal and of the records held in memory; a spool without them needs
  // none.
  // Waits (bounded) until the live record journaled as `journal_seq` is on disk.
  virtual void AwaitJournaled(uint64_t /*journal_seq*/) {}
  // A valid reply to the live record journaled as `journal_seq` has been read.
  virtual void JournaledAnswered(uint64_t /*journal_seq*/) {}
  // SpoolUndelivered for a record journaled as `journal_seq`.
  virtual void SpoolUndeliveredJournaled(uint32_t type, std::span<const uint8_t> payload, uint64_t /*journal_seq*/) {
    SpoolUndelivered(type, payload);
  }
  // The held record `held_id` has been acknowledged: it may leave memory.
  virtual void HeldAnswered(uint64_t /*held_id*/) {}
};

}  // namespace drv
