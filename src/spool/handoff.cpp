/*
 * Routes each outgoing record. TryEnqueue journals it and puts it on the server link's queue when
 * it may; otherwise SpoolRecord keeps it in the spool or drops it, carrying its journal entry
 * along or releasing it.
 */
#include "spool/handoff.h"

#include "wire/message_types.h"

namespace drv {

HandOff::HandOff(ServerLinkPort* link, SpoolKeeper& spool, const Settings& settings)
    : link_(link), spool_(spool), settings_(settings) {}

bool HandOff::TryEnqueue(uint32_t type, std::span<const uint8_t> payload, uint64_t& journal_seq) {
  journal_seq = 0;
  // A full queue refuses the message: it is then spooled like one that met a link down,
  // rather than lost.
  if (link_ == nullptr || !link_->ConnectionEstablished() || spool_.SendFromMemoryCount() > 0) return false;
  if (journal_ != nullptr) journal_seq = journal_->Append(type, payload);
  // A seq of 0 (no journal, or Append refused) queues the record without a journal entry.
  if (journal_seq == 0) return link_->EnqueueMessage(type, payload);
  return link_->EnqueueJournaled(type, payload, journal_seq);
}

void HandOff::HandOffEvent(const TEventRecord& record) {
  const auto bytes = record.Bytes();
  uint64_t journal_seq = 0;
  if (TryEnqueue(mtEvent, bytes, journal_seq)) return;
  SpoolRecord(mtEvent, bytes, journal_seq);
}

void HandOff::SendOrSpool(uint32_t type, std::span<const uint8_t> payload) {
  uint64_t journal_seq = 0;
  if (TryEnqueue(type, payload, journal_seq)) return;
  SpoolRecord(type, payload, journal_seq);
}

void HandOff::SpoolRecord(uint32_t type, std::span<const uint8_t> payload, uint64_t journal_seq) {
  if (type == mtEvent || type == mtStoredEvent) {
    spool_.Keep(mtStoredEvent, payload, journal_seq);
    return;
  }
  // A dropped record's entry is released too, or the next start would spool it back; Release
  // ignores 0.
  if (settings_.NotSendToDiskK8) {
    if (journal_ != nullptr) journal_->Release(journal_seq);
    return;
  }
  spool_.Keep(type, payload, journal_seq);
}

}  // namespace drv
