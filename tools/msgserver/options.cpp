/*
 * Turns the command line into ServerOptions and holds the usage text that main prints. Each valued
 * option takes its value either as "--x=v" or from the next argument. All frame-count and delay
 * options share one table of member pointers and must be whole numbers from 1 to 2147483647. The
 * five flags refuse an attached value. Parsing stops at the first bad argument and returns
 * nothing, with the reason in `error`. An option given twice keeps its last value, and
 * combinations are not cross-checked: "--after" without "--command" sets a field the responder
 * ignores while command is 0.
 */
#include "options.h"

#include <charconv>
#include <string_view>

#include "wire/message_types.h"

namespace drv::msgserver {

// Printed to stdout for --help, and after the error on stderr when parsing fails.
const char* const kUsage =
    "usage: msgserver [options]\n"
    "  --address A            address to listen on (default 127.0.0.1)\n"
    "  --port P               port to listen on (default 12543, 0 = any free port)\n"
    "Misbehaviour for tests; N counts the frames of the current connection from 1:\n"
    "  --silent               never answer\n"
    "  --silent-after N       answer the first N frames only\n"
    "  --poll-every N         answer every N-th frame with mtPoll\n"
    "  --command C --after N  answer frame N (default 1) with C: disconnect, droplink, accessdenied\n"
    "  --bad-mark-after N     answer frame N with frame mark 0x00\n"
    "  --huge-length-after N  answer frame N with a header announcing 0x7FFFFFF0 bytes\n"
    "  --cut-body-after N     answer frame N with a header announcing 100 bytes, send 10, then nothing more\n"
    "  --no-ack               answer stored events and link states with keep-alives\n"
    "  --close-after N        close the connection after frame N\n"
    "  --exit-after N         exit after N frames in all\n"
    "  --crash-after N        exit at once on frame N in all, without answering it\n"
    "  --drip-after N         answer frame N one byte every 500 ms\n"
    "  --delay-after N        answer frame N late, by --delay-ms D (default 1500); later answers follow it\n"
    "  --answer-delay-ms D    answer every frame D ms late, in order (a slow server)\n"
    "  --extra-after N        after the answer to frame N send one more frame unasked, of the type\n"
    "                         --extra T: storedack (default), linkack, keepalive, poll, accepted\n"
    "  --poison-object N      close the connection, unanswered, on every event record for object N\n"
    "For benchmarks:\n"
    "  --timing               before a frame's line, print \"turn us=N\": microseconds from the\n"
    "                         reply to the previous frame written to this frame read (not after\n"
    "                         a frame left unanswered, nor for a frame read before that reply)\n"
    "SIGUSR1 turns answering off and on again (a hung server, a pulled cable); frames that get\n"
    "no answer are followed by a line \"unanswered\".\n";

namespace {

// Succeeds only when from_chars consumes the whole text and the value is within [low, high]; `out`
// is left unchanged on failure. Examples: "12x" fails because parsing stops at 'x', "" fails, and
// "70000" is out of range for a port.
bool ParseInt(std::string_view text, int low, int high, int& out) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

std::optional<ServerOptions> ParseOptions(int argc, const char* const* argv, std::string& error) {
  ServerOptions o;
  struct CountOption {
    std::string_view name;
    int ServerOptions::*field;
  };
  // Names must match exactly. "--after" is the frame number for --command. "--delay-ms" and
  // "--answer-delay-ms" are durations, but sharing this table means they too must be at least 1.
  const CountOption counts[] = {
      {"--silent-after", &ServerOptions::silent_after},
      {"--poll-every", &ServerOptions::poll_every},
      {"--after", &ServerOptions::command_after},
      {"--bad-mark-after", &ServerOptions::bad_mark_after},
      {"--huge-length-after", &ServerOptions::huge_length_after},
      {"--cut-body-after", &ServerOptions::cut_body_after},
      {"--close-after", &ServerOptions::close_after},
      {"--exit-after", &ServerOptions::exit_after},
      {"--crash-after", &ServerOptions::crash_after},
      {"--drip-after", &ServerOptions::drip_after},
      {"--delay-after", &ServerOptions::delay_after},
      {"--delay-ms", &ServerOptions::delay_ms},
      {"--answer-delay-ms", &ServerOptions::answer_delay_ms},
      {"--extra-after", &ServerOptions::extra_after},
      {"--poison-object", &ServerOptions::poison_object},
  };

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    // Only arguments starting with "--" are split at '='. So "--port=" gives an empty value, which
    // then fails to parse, and "-h=x" is reported as an unknown option.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // Takes the option's value from "--x=v" or from the next argument.
    auto next_value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };

    if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--silent") {
      o.silent = true;
    } else if (arg == "--no-ack") {
      o.no_ack = true;
    } else if (arg == "--timing") {
      o.timing = true;
    } else if (arg == "--address") {
      if (!next_value() || value.empty()) {
        error = "--address needs an address";
        return std::nullopt;
      }
      o.address = std::string(value);
    } else if (arg == "--port") {
      if (!next_value() || !ParseInt(value, 0, 65535, o.port)) {
        error = "--port needs a number from 0 to 65535";
        return std::nullopt;
      }
    } else if (arg == "--extra") {
      // A missing value becomes empty, which matches no name, so it gets the same error as a wrong
      // name.
      if (!next_value()) value = {};
      if (value == "storedack") {
        o.extra = mtStoredEventAck;
      } else if (value == "linkack") {
        o.extra = mtLinkStateAck;
      } else if (value == "keepalive") {
        o.extra = mtKeepAlive;
      } else if (value == "poll") {
        o.extra = mtPoll;
      } else if (value == "accepted") {
        o.extra = mtAccepted;
      } else {
        error = "--extra needs storedack, linkack, keepalive, poll or accepted";
        return std::nullopt;
      }
    } else if (arg == "--command") {
      if (!next_value()) value = {};
      if (value == "disconnect") {
        o.command = mtDisconnect;
      } else if (value == "droplink") {
        o.command = mtDropLink;
      } else if (value == "accessdenied") {
        o.command = mtAccessDenied;
      } else {
        error = "--command needs disconnect, droplink or accessdenied";
        return std::nullopt;
      }
    } else {
      const CountOption* count = nullptr;
      for (const auto& c : counts) {
        if (arg == c.name) count = &c;
      }
      if (count == nullptr) {
        error = "unknown option " + std::string(argv[i]);
        return std::nullopt;
      }
      // Writes straight into the chosen field through the member pointer.
      if (!next_value() || !ParseInt(value, 1, 0x7FFFFFFF, o.*(count->field))) {
        error = std::string(count->name) + " needs a number of at least 1";
        return std::nullopt;
      }
    }
    // The flag has already been set by this point, but the whole parse is rejected, so that does
    // not matter.
    if (has_value && (arg == "--help" || arg == "-h" || arg == "--silent" || arg == "--no-ack" ||
                      arg == "--timing")) {
      error = std::string(arg) + " takes no value";
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace drv::msgserver
