// The tool's own fixed texts and lists, each written once.
#pragma once

namespace kv31 {

// The name the tool's settings are stored under.
inline constexpr const char* kSettingsName = "kv31tool";
// Caption of message boxes.
inline constexpr const char* kAppTitle = "KV31-P调试软件";
// Title line of the window and the splash.
inline constexpr const char* kProductName = "KV31-P 调试软件";
inline constexpr const char* kDefaultWebAddress = "www.kv31-module.example";
// The traffic pane's first line.
inline constexpr const char* kMonitorStart = "本软件不支持43000波特率\r\n";
// Rates the PC side offers (Combt), in the order of the list.
inline constexpr const char* kToolRates[] = {"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "43000", "56000", "57600", "115200"};
// Rates the auto-detection tries, in this order.
inline constexpr const char* kDetectRates = "300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200";

} // namespace kv31
