#pragma once

#include <cstdint>
#include <span>

#include "base/settings.h"
#include "serverlink/server_link_port.h"
#include "wire/event_record.h"
#include "spool/journal.h"
#include "spool/spool_keeper.h"

namespace drv {

// Chooses the road of every outgoing record of the receiver side: the server link's queue
// while a connection stands and takes it, the spool otherwise. The hand-offs run on the
// main thread; SpoolRecord also on the link thread, for what a connection left undelivered.
// None of them waits for a disk: the spool's writer writes the files.
class HandOff {
 public:
  // `link` is nullptr when no server link exists. `spool` and `settings` must outlive this.
  HandOff(ServerLinkPort* link, SpoolKeeper& spool, const Settings& settings);

  // Live records are journaled before they are queued; nullptr: they are not.
  void SetJournal(RecordJournal* journal) { journal_ = journal; }

  // Queued as mtEvent, or spooled as mtStoredEvent; events are always spooled when not sent.
  void HandOffEvent(const TEventRecord& record);
  // Queued or spooled under `type`; dropped instead of spooled when NotSendToDiskK8 is set.
  void SendOrSpool(uint32_t type, std::span<const uint8_t> payload);
  // The spool's half of both rules, for a record of live type `type` (mtEvent or any other)
  // that is not going to the server now.
  // `journal_seq` is the record's journal entry, released once it is safe elsewhere.
  void SpoolRecord(uint32_t type, std::span<const uint8_t> payload, uint64_t journal_seq = 0);

 private:
  // True when a connection stands and its queue took the message. While an attempt merely
  // runs, nothing is queued: the record would sit in memory for the whole outage.
  // Records held in memory go first: while there are any, a new record is held behind them.
  // `journal_seq` gets the record's journal entry, also when the queue refused it.
  bool TryEnqueue(uint32_t type, std::span<const uint8_t> payload, uint64_t& journal_seq);

  ServerLinkPort* link_;
  SpoolKeeper& spool_;
  const Settings& settings_;
  RecordJournal* journal_ = nullptr;
};

}  // namespace drv
