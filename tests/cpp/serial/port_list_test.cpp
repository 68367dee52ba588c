// Port listing: udev records to port records, the two filters, the JSON text and log lines.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "serial/port_list.hpp"
#include "utils/log.hpp"

namespace dvr::serial {
namespace {

// Keeps the facade's records; ctest runs each test in a process of its own, so one
// installation per process is enough.
struct Capture : log::Logger {
  // Guards lines: log() locks it for each write, so a test must hold it while reading lines.
  std::mutex mutex;
  std::vector<std::pair<log::Level, std::string>> lines;
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex);
    // Records of other targets are dropped, so a test can address lines by position and count port
    // listing records only. The message is copied into a string of its own, which outlives the
    // record.
    if (r.target == kPortTarget) lines.emplace_back(r.level, std::string(r.message));
  }
  void flush() override {}
};

// The static initialiser runs once per process, so repeated calls return the same Capture. The
// result is null when the facade refuses the logger, hence each caller asserts on it before
// reading lines.
Capture* install_capture() {
  static Capture* capture = [] {
    // Ownership moves into the facade; the raw pointer taken beforehand is what the tests read
    // through.
    auto owned = std::make_unique<Capture>();
    Capture* raw = owned.get();
    return log::set_logger(std::move(owned)) ? raw : nullptr;
  }();
  log::set_max_level(log::LevelFilter::Trace);
  return capture;
}

SerialPortInfo usb(std::string name, uint16_t vid, uint16_t pid) {
  return SerialPortInfo{std::move(name), UsbPortInfo{vid, pid, std::nullopt, std::nullopt, std::nullopt}};
}
SerialPortInfo other(std::string name) { return SerialPortInfo{std::move(name), OtherPort{}}; }

TtyDevice plain_device(std::string node) {
  TtyDevice d;
  d.devnode = std::move(node);
  return d;
}

// The ids stay text, as udev reports them, so a test can also pass a malformed one such as "zz".
TtyDevice usb_device(std::string node, std::string vid, std::string pid) {
  TtyDevice d;
  d.devnode = std::move(node);
  d.usb_parent = true;
  d.id_vendor = std::move(vid);
  d.id_product = std::move(pid);
  return d;
}

TEST(PortListTest, ParsesSysfsIds) {
  struct Case {
    const char* text;
    std::optional<uint16_t> id;
  };
  // Ids are bare hex digits in either case, and a trailing newline is accepted. "10000" is one
  // past the 16-bit maximum ffff; "12g4" shows that a valid start is not enough, and a sign or a
  // 0x prefix is refused too.
  for (const Case& c : {Case{"0403", 0x0403}, Case{"067b", 0x067B}, Case{"067B\n", 0x067B}, Case{"ffff", 0xFFFF},
                        Case{"", std::nullopt}, Case{"10000", std::nullopt}, Case{"12g4", std::nullopt},
                        Case{"-1", std::nullopt}, Case{"0x12", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_usb_id(c.text), c.id);
  }
}

TEST(PortListTest, RecordsFromUdevDevices) {
  TtyDevice ftdi = usb_device("/dev/ttyUSB0", "0403", "6001");
  ftdi.serial = "A10K3XYZ";
  ftdi.manufacturer = "FTDI";
  EXPECT_EQ(port_from_device(ftdi),
            (SerialPortInfo{"/dev/ttyUSB0", UsbPortInfo{0x0403, 0x6001, "A10K3XYZ", "FTDI", std::nullopt}}));

  // A USB parent alone does not make a USB port: with an unreadable vendor id the device is still
  // listed, but as OtherPort.
  TtyDevice no_ids = usb_device("/dev/ttyACM0", "zz", "0001");
  EXPECT_EQ(port_from_device(no_ids), other("/dev/ttyACM0"));
  TtyDevice board_uart = plain_device("/dev/ttyS0");
  EXPECT_EQ(port_from_device(board_uart), other("/dev/ttyS0"));
}

TEST(PortListTest, KeepsOnlyUsbPortsAndSurvivesEnumerationFailure) {
  Capture* capture = install_capture();
  std::vector<TtyDevice> devices{plain_device("/dev/ttyS0"), usb_device("/dev/ttyUSB0", "0403", "6001"),
                                 usb_device("/dev/ttyACM0", "2341", "0043")};
  EXPECT_EQ(usb_ports_of(devices), (std::vector{usb("/dev/ttyUSB0", 0x0403, 0x6001), usb("/dev/ttyACM0", 0x2341, 0x0043)}));

  // A failed enumeration gives an empty list, and its error text reaches the caller's side only
  // through the log.
  EXPECT_TRUE(usb_ports_of(std::unexpected(Error("no udev"))).empty());
  ASSERT_NE(capture, nullptr);
  // Taken after the calls under test: log() locks this same non-recursive mutex on the calling
  // thread, so holding it earlier would deadlock.
  std::lock_guard lock(capture->mutex);
  EXPECT_EQ(capture->lines.back(), (std::pair{log::Level::Info, std::string("Error getting available ports: no udev")}));
}

TEST(PortListTest, HandAdapterFilter) {
  struct Case {
    SerialPortInfo port;
    bool kept;
  };
  // Vendor and product must match as a pair: 067B:6001 mixes two accepted adapters and is dropped.
  // The name must also start with "/dev/tty", so "/dev/tt", one byte short, fails despite good
  // ids.
  const Case cases[] = {
      {usb("/dev/ttyUSB0", 0x0403, 0x6001), true},
      {usb("/dev/ttyUSB1", 0x0403, 0x6015), true},
      {usb("/dev/ttyUSB2", 0x067B, 0x2303), true},
      {usb("/dev/tty", 0x0403, 0x6001), true},  // exactly the 8-byte prefix
      {usb("/dev/ttyUSB3", 0x0403, 0x6010), false},
      {usb("/dev/ttyUSB4", 0x067B, 0x6001), false},
      {usb("/dev/cu.usbserial-A1", 0x0403, 0x6001), false},
      {usb("/dev/tt", 0x0403, 0x6001), false},
      {other("/dev/ttyS0"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port.port_name);
    std::vector<SerialPortInfo> one{c.port};
    // Each port is filtered alone, so a failure names the port at fault.
    EXPECT_EQ(select_hand_adapters(one).size(), c.kept ? 1u : 0u);
  }
  std::vector<SerialPortInfo> all;
  for (const Case& c : cases) all.push_back(c.port);
  EXPECT_EQ(hand_ports_json(all),
            R"([{"port_name":"/dev/ttyUSB0"},{"port_name":"/dev/ttyUSB1"},{"port_name":"/dev/ttyUSB2"},)"
            R"({"port_name":"/dev/tty"}])");
}

// Unlike the hand adapter filter, this one compares ids only, so the "/dev/cu." path stays.
TEST(PortListTest, IdFilterKeepsEveryPathInOrder) {
  Capture* capture = install_capture();
  std::vector<SerialPortInfo> ports{usb("/dev/cu.usbserial-A1", 0x0403, 0x6001), other("/dev/ttyS0"),
                                    usb("/dev/ttyUSB1", 0x0403, 0x6010), usb("/dev/tty.usbserial-A1", 0x0403, 0x6001)};
  EXPECT_EQ(usb_ports_json(ports, 0x0403, 0x6001),
            R"([{"port_name":"/dev/cu.usbserial-A1"},{"port_name":"/dev/tty.usbserial-A1"}])");
  EXPECT_EQ(usb_ports_json(ports, 0x0403, 0x6002), "[]");
  EXPECT_EQ(usb_ports_json({}, 0, 0), "[]");

  ASSERT_NE(capture, nullptr);
  std::lock_guard lock(capture->mutex);
  // Positions 0 and 1 belong to the first two usb_ports_json calls, provided nothing logged to
  // this target earlier in the process. Ids are printed in decimal: 0x0403 is 1027 and 0x6001 is
  // 24577.
  EXPECT_EQ(capture->lines[0].second,
            "Available USB ports: [SerialPortInfo { port_name: \"/dev/cu.usbserial-A1\", port_type: "
            "UsbPort(UsbPortInfo { vid: 1027, pid: 24577, serial_number: None, manufacturer: None, product: None }) }, "
            "SerialPortInfo { port_name: \"/dev/tty.usbserial-A1\", port_type: UsbPort(UsbPortInfo { vid: 1027, "
            "pid: 24577, serial_number: None, manufacturer: None, product: None }) }]");
  EXPECT_EQ(capture->lines[1].second, "Available USB ports: []");
}

TEST(PortListTest, JsonEscapesPortNames) {
  std::vector<SerialPortInfo> odd{other("a\"b\\c"), other("x\ny\x01"), other("/dev/é")};
  EXPECT_EQ(ports_json(odd), "[{\"port_name\":\"a\\\"b\\\\c\"},{\"port_name\":\"x\\ny\\u0001\"},"
                             "{\"port_name\":\"/dev/\xc3\xa9\"}]");
}

TEST(PortListTest, DebugTextOfRecords) {
  SerialPortInfo port{"/dev/ttyACM0", UsbPortInfo{0x2341, 0x0043, "85\"1", "Arduino", std::nullopt}};
  // The quote inside the serial number is escaped, and a missing string prints as None. 0x2341 is
  // 9025 and 0x0043 is 67.
  EXPECT_EQ(debug_text(port),
            "SerialPortInfo { port_name: \"/dev/ttyACM0\", port_type: UsbPort(UsbPortInfo { vid: 9025, pid: 67, "
            "serial_number: Some(\"85\\\"1\"), manufacturer: Some(\"Arduino\"), product: None }) }");
  EXPECT_EQ(debug_text(other("/dev/ttyS0")), "SerialPortInfo { port_name: \"/dev/ttyS0\", port_type: Unknown }");
}

// On a machine without USB serial adapters the real enumeration still answers a JSON array.
TEST(PortListTest, RealEnumerationAnswersJsonArray) {
  // Finding no device must still count as success. The ports depend on the machine, so only the
  // enclosing brackets of the JSON are checked.
  auto devices = enumerate_tty_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().full();
  std::string json = available_usb_ports(0x0403, 0x6001);
  EXPECT_TRUE(json.starts_with('[') && json.ends_with(']')) << json;
  json = list_available_ports();
  EXPECT_TRUE(json.starts_with('[') && json.ends_with(']')) << json;
}

}  // namespace
}  // namespace dvr::serial
