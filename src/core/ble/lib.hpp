// The Bluetooth LE central's operations: adapter start-up and the central event listener,
// scanning, connection with the choice of data characteristics, the notification listener
// and disconnection. Results reach the program only through the callback registry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ble/bluez.hpp"

namespace dvr::ble {

// Bodies of the `ble` module's asynchronous functions; each completes without a value.
// They run on any executor and await the library's work on the bus executor.
asio::awaitable<void> init_adapter();
asio::awaitable<void> start_scan_with_uuids(std::optional<std::vector<std::string>> with_uuids);
asio::awaitable<void> stop_scan();
asio::awaitable<void> connect_ble(std::string id);
asio::awaitable<void> disconnect_ble(std::string id);

// A new handle on the stored adapter, or none before the first successful init_adapter.
std::optional<Adapter> central_adapter();
bool scan_running();

// The data characteristics: RX is the first (in set order) in a data service with Notify,
// TX the first in a data service with Write or Write Without Response.
const Characteristic* choose_rx(const std::vector<Characteristic>& chars);
const Characteristic* choose_tx(const std::vector<Characteristic>& chars);
// Whether a notification of `uuid` carries the peripheral's data.
bool is_data_characteristic(const Uuid& uuid);

}  // namespace dvr::ble
