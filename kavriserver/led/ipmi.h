#pragma once

// Raw IPMI requests to the management controller through the Windows IPMI driver's WMI
// class Microsoft_IPMI (namespace ROOT\WMI, method RequestResponse), the parser of raw
// command lines in ipmitool syntax that LED vendor files give as their enable command, and
// the drive-bay LED command of servers of the vendor "Dell Inc.".
//
// The connection and the server type are process-wide and unguarded: callers never run
// these concurrently (the LED manager calls them under its mutex, or while applying a
// configuration). Each request opens its own connection and closes it again.

#include <cstdint>
#include <string>

namespace kavri {

// Opens the connection (COM on this thread, the locator, ROOT\WMI, the class, its first
// instance and that instance's path). 0, or -1 with nothing left open.
int ipmi_open_ms(bool debug);
// Releases what the connection holds and ends COM on this thread. Leaves `connected`.
void ipmi_close_ms();

struct IpmiRawRequest {
  uint8_t command = 0;
  uint8_t netfn = 0;
  uint8_t lun = 0;
  uint8_t responder = 0x20;  // the management controller
  uint8_t bus = 0;           // not used
  const uint8_t* data = nullptr;
  int data_len = 0;
  uint8_t* response = nullptr;
  int response_capacity = 0;
  int response_len = 0;      // out: data bytes copied into `response`
  uint8_t completion = 0;    // out
  bool debug = false;
};

// One request, opening the connection first when needed. 0 once the controller answered
// (whatever its completion code), -1 when a step failed. At most response_capacity data
// bytes are copied, and never more than the reply's array holds.
int ipmi_cmdraw_ms(IpmiRawRequest& request);

// ipmi_cmdraw_ms with bus 0 and debug off, then closes the connection. *response_len
// (when given) is the count of data bytes copied, *completion the completion code.
int ipmi_send_raw(uint8_t responder, uint8_t lun, uint8_t netfn, uint8_t command, int data_len, const uint8_t* data,
                  int response_capacity, uint8_t* response, int* response_len = nullptr,
                  uint8_t* completion = nullptr);

// Sends every raw command of `text` ("ipmitool raw 0x30 0x12 0x00 && ipmitool raw 0x06
// 0x01"): pieces cut at '&', tokens at blanks, the words ipmitool and raw skipped, "0x"
// numbers hexadecimal, others decimal, each byte the number's low 8 bits. A piece of
// blanks is skipped. A piece that does not make a request (fewer than two numbers, or a
// token without leading digits) is logged and not sent, and makes the result -22. 0 when
// every request was sent and answered, else the first negative result.
int run_ipmitool_raw(const std::string& text);

// Sets the drive-bay LED state `code` of the drive at bus:device.function through the
// controller: reads the server type once, finds the bay and slot, sets the state. Failures
// are logged only.
void ipmi_set_drive_state(int bus, int device, int function, int code);

// The server type read so far (0 until one was read); tests put it back to 0.
uint8_t ipmi_server_type();
void ipmi_forget_server_type();

// The published name of a WMI error code, "" for others.
const char* wmi_error_name(int32_t hr);

}  // namespace kavri
