#include "app/port_controls.h"

#include "base/guarded.h"

namespace drv {
namespace {
constexpr const char kDevicePrefix[] = "\\\\.\\";
constexpr std::size_t kDevicePrefixLength = 4;
}  // namespace

PortControls::PortControls(Driver& driver, PortControlsView& view, Reporter& reporter)
    : driver_(driver), view_(view), reporter_(reporter) {}

void PortControls::ShowStartState(const Driver::StartState& state) {
  view_.SetPortList({});
  if (state.port_tried) view_.SetPortListText(driver_.settings().ComPort);
  // A port being retried is meant to run: the operator stops it as a running one.
  const bool running = state.port_open || state.port_retrying;
  view_.SetRunCaption(running ? kRunCaptionStop : kRunCaptionStart);
  view_.SetPortControlsEnabled(!running);
  if (!running) view_.SelectFirstPortEntry();
}

bool PortControls::TryOpen() {
  bool opened = false;
  RunGuarded(reporter_, "OpenPort", [&] { opened = driver_.SerialPortDriver1().OpenPort(); });
  return opened;
}

void PortControls::AdvGlowButton1Click() {
  TSerialPortDriver& port = driver_.SerialPortDriver1();
  std::vector<std::string> found;
  for (int n = 1; n <= kHighestScannedPort; ++n) {
    port.SetPortName(kDevicePrefix + std::string("COM") + std::to_string(n));
    if (TryOpen()) {
      port.ClosePort();
      found.push_back("COM" + std::to_string(n));
    }
  }
  view_.SetPortList(found);
  if (port.PortOpen()) {
    view_.SetPortListText(port.PortName().substr(kDevicePrefixLength));
  } else {
    view_.SelectFirstPortEntry();
  }
  AdvOfficeComboBox1Select();
}

void PortControls::AdvGlowButton2Click() {
  TSerialPortDriver& port = driver_.SerialPortDriver1();
  if (view_.RunCaption() == kRunCaptionStop) {
    if (view_.AskPassword() == PortControlsView::kPasswordOk) {
      // A stopped port is not brought back behind the operator's back.
      driver_.port_recovery().Cancel();
      port.FlushPending();
      if (port.PortOpen()) port.ClosePort();
      view_.SetRunCaption(kRunCaptionStart);
      view_.SetPortControlsEnabled(true);
    } else {
      view_.ShowMessage(kStopRefusedText);
    }
  } else {
    // The operator's choice replaces any port still being brought back.
    driver_.port_recovery().Cancel();
    port.SetPortName(kDevicePrefix + view_.PortListText());
    const PortRecovery::OpenSteps steps = [dtr = driver_.settings().DTR](TSerialPortDriver& opened) {
      opened.SetDTRLine(true);
      opened.SetDTRLine(dtr);
    };
    if (TryOpen()) {
      port.SetDTRLine(true);
      view_.SetRunCaption(kRunCaptionStop);
      port.SetDTRLine(driver_.settings().DTR);
      view_.SetPortControlsEnabled(false);
      driver_.port_recovery().Opened(steps);
    } else if (driver_.port_recovery().OpenFailed(steps)) {
      // The chosen port is retried until it opens or the operator stops it; no scan, which
      // would probe (and close) the very port being retried. The message is shown once; the
      // retries speak only in the log.
      view_.SetRunCaption(kRunCaptionStop);
      view_.SetPortControlsEnabled(false);
      view_.ShowMessage(kPortBusyText);
    } else {
      view_.ShowMessage(kPortBusyText);
      AdvGlowButton1Click();
    }
  }
  QueuePortState();
}

void PortControls::QueuePortState() { driver_.QueuePortState(); }

void PortControls::AdvOfficeComboBox1Select() {
  if (view_.RunCaption() != kRunCaptionStart) return;
  driver_.SaveComPortChoice(view_.PortListText());
}

}  // namespace drv
