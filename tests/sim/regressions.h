#pragma once

#include <string_view>

namespace drv::sim {

// Every fault the simulator has found, kept as the seed that showed it. Each runs with the
// fault kinds it was found with; while its own kind is switched off it is skipped, and once
// that kind is switched back on it must pass.
struct RegressionSeed {
  std::string_view name;
  unsigned long long seed;
  std::string_view kinds;     // the fault kinds it needs switched on
  std::string_view also_off;  // kinds that were off when it was found, kept off when it runs
  std::string_view found;     // what it showed on the code of its day
};

// The kinds switched off when the seeds were found; a regression runs with these off except
// its own kinds, so that its world stays the one that showed the fault.
// Before the file seam and the reply pairing of the link came in:
inline constexpr std::string_view kFirstOff =
    "late_reply,double_reply,extra_frame_before,extra_frame_after,spool_unwritable,kill_live,two_writers,"
    "non_regular_file,disk_errors,crash_in_step,host_name";
// Since:
inline constexpr std::string_view kNowOff =
    "double_reply,extra_frame_before,extra_frame_after,spool_unwritable,kill_live,disk_errors,crash_in_step,host_name";
// Once the checker counted the journal and the fallback folder as disk:
inline constexpr std::string_view kJournalOff = "spool_unwritable,kill_live,disk_errors,crash_in_step,host_name";

inline constexpr RegressionSeed kRegressionSeeds[] = {
    // Mended: these pass and must keep passing.
    {"late keep-alive reply shifts the pairing", 127, "late_reply", kFirstOff,
     "a keep-alive's reply came after the read time-out; the next keep-alive read it, so the event sent next "
     "took the second keep-alive's reply as its own and was dropped while its own reply was still on its way; "
     "the connection then ended and the event was nowhere"},
    {"named pipe among the spool files", 3, "non_regular_file", kFirstOff,
     "before the file seam the replay opened a named pipe for reading and blocked: the whole main thread "
     "stood still"},
    {"a doubled acknowledgement deletes the next spool file", 12, "double_reply", kNowOff,
     "the server acknowledged a stored event twice; the copy was read as the reply to the next spool file, "
     "which was deleted before its own acknowledgement had come"},
    {"a doubled acknowledgement deletes the wrong spool file", 24,
     "late_reply,double_reply,extra_frame_before,extra_frame_after", kNowOff,
     "a copy of an acknowledgement was taken as the reply to the next spool file, which was deleted unanswered"},
    {"a stale acknowledgement deletes the other driver's file of the same name", 1177, "two_writers", kNowOff,
     "two drivers on one spool folder; one sent a spool file twice and the first acknowledgement deleted it; "
     "the other driver then published a new file under the freed name, and the second acknowledgement deleted "
     "that file, whose message had never been sent"},
    {"extra frame before a reply shifts the pairing", 345, "extra_frame_before", kNowOff,
     "an unsolicited frame ahead of a reply was read as a live event's answer; the event was dropped before "
     "its own reply had come"},
    {"extra frame after a reply shifts the pairing", 276, "extra_frame_after", kNowOff,
     "an unsolicited frame after a reply was read as the next event's answer"},
    {"a keep-alive answering a record sent from memory took it out of memory", 15, "spool_unwritable", kJournalOff,
     "the spool refused files; a held record sent from memory as a stored event was answered with a keep-alive, "
     "which the link took as its answer: the record left memory and the journal, never acknowledged"},
    {"the journal emptied again after a failed write", 380, "disk_errors", kJournalOff,
     "emptying the journal at start had failed, so the writer emptied it on its first round; the flag stayed set, "
     "and every reopening after a failed write emptied the file again, records still unanswered with it"},
    {"one failed fallback write at a stop drops every held record", 206, "disk_errors", kJournalOff,
     "at a clean stop the held records went to the fallback folder; one failed write (no access) ended that, "
     "and the 399 records behind it were dropped"},
    {"a failed journal write left live records only in memory", 1167, "kill_live,disk_errors", kJournalOff,
     "two drivers; a journal round failed (no space), and its records were never written again although the "
     "disk took writes a moment later: a kill lost 11 records queued for the server"},
    {"a kill between a spool file's publish and its folder sync", 256, "crash_in_step", "host_name",
     "killed inside a step after a spool file was published and before its folder was synced; the next start "
     "never synced the folder, so the file stayed one a power cut could take"},
    {"a leftover temporary file published with its bytes unsynced, or never", 222, "crash_in_step", "host_name",
     "killed between a temporary file's write and its sync; the next start published it without syncing its "
     "bytes, and when the folder refused the publish it stayed unsent until yet another start"},
    {"a journal kept to append to while its tail was unsynced", 2244, "crash_in_step", "",
     "killed inside a step with journal entries written and not synced; the next start spooled them, the disk "
     "refused, and it kept them in memory and in that journal, whose tail a power cut could still take"},
    {"three failed fallback writes in a row at a long stop", 630, "two_writers,disk_errors,slow_disk", "",
     "a clean stop with 1,014 records held wrote them to the fallback folder on a slow, failing disk; three "
     "failed tries of one record in a row ended it, and 612 records were dropped"},
    {"a new journal file whose name a power cut could take", 166, "kill_live", kJournalOff,
     "the journal file was created and its records synced, but its folder never was: a power cut could take "
     "the whole file, and the live records the link had sent on the strength of it"},
    {"held records lost at a stop", 38, "spool_unwritable", kNowOff,
     "the spool folder refused new files; at a clean stop the 15 records held in memory were dropped "
     "(\"stop: 15 records not written to the spool\")"},
    {"held records lost at a stop after disk errors", 101, "disk_errors", kNowOff,
     "spool writes failed now and then (no space, I/O error); at a clean stop the held records were dropped"},
    {"a failed folder sync leaves a record that a power cut would lose", 377, "disk_errors", kNowOff,
     "the sync of the spool folder after a new file failed; it was reported, but the record was taken as "
     "safe: its name was not durable, and nothing tried again"},
    {"live records lost at a kill", 109, "kill_live", kNowOff,
     "records queued for a standing connection live only in memory: a kill lost them"},
    {"live records lost at a power cut", 143, "kill_live", kNowOff,
     "records queued for a standing connection live only in memory: a power cut lost 18 of them"},
};

}  // namespace drv::sim
