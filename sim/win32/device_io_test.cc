/*
 * Drives DeviceIoControl and CreateFile against a small in-process device and checks what reaches
 * the caller, what reaches the device and which error is set. The fixture registers the device in
 * a scoped machine under one path, and each test opens that path and issues requests on the
 * handle. With `hold` off the device answers inside control(); with it on, requests queue up until
 * a test takes one and completes it itself, often on another thread. That switch is how both the
 * blocking and the pending paths are reached.
 */
#include "sim/win32/device_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/scoped_machine.h"
#include "sim/win32/win32.h"

namespace {

// A device that answers each request with its input reversed, at once or when the test
// says so.
class MirrorDevice : public sim::DeviceHandler {
 public:
  // The open is recorded before the answer is given, so refused opens are listed too.
  DWORD open(const sim::DeviceOpenRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    opens.push_back(request);
    return refuse_open;
  }
  void control(std::shared_ptr<sim::IoRequest> request) override {
    auto in = request->input();
    auto out = request->output();
    const size_t n = std::min(in.size(), out.size());
    // Walks the input from its end: 1, 2, 3, 4 into an 8-byte output gives 4, 3, 2, 1, and the
    // other four bytes stay zero. With a shorter output only the last input bytes appear.
    for (size_t i = 0; i < n; ++i) out[i] = in[in.size() - 1 - i];
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls;
    // The output is already filled here, so a held request needs only a complete() call to deliver
    // its answer.
    if (hold) {
      held.push_back(std::move(request));
    } else {
      request->complete(0, static_cast<DWORD>(n));
    }
  }
  // Hands over the oldest held request, or null if none has arrived yet. The caller then decides
  // when, how and on which thread it completes.
  std::shared_ptr<sim::IoRequest> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held.empty()) return nullptr;
    auto r = held.front();
    held.pop_front();
    return r;
  }

  // Guards the fields below inside the device's methods. Tests set and read them directly, at
  // points where no request is being served.
  std::mutex mutex_;
  bool hold = false;
  DWORD refuse_open = 0;
  int calls = 0;
  std::vector<sim::DeviceOpenRequest> opens;
  std::deque<std::shared_ptr<sim::IoRequest>> held;
};

// Two codes that differ in the access they demand: the first works on any handle, the second only
// on one opened for writing.
constexpr DWORD kCode = CTL_CODE(FILE_DEVICE_CONTROLLER, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kWriteCode = CTL_CODE(FILE_DEVICE_CONTROLLER, 0x802, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr char16_t kPath[] = u"\\\\.\\PHYSICALDRIVE7";

class DeviceIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(m_->device_registry().add(kPath, device_, &error)) << error;
  }
  // Sharing both ways by default lets several handles of the device coexist; a test that wants a
  // conflict passes a narrower share mode.
  HANDLE open(DWORD access, DWORD flags, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
    return CreateFileW(kPath, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  }

  sim::ScopedMachine m_;
  std::shared_ptr<MirrorDevice> device_ = std::make_shared<MirrorDevice>();
};

TEST_F(DeviceIoTest, SynchronousHandleWaitsForALaterCompletion) {
  HANDLE h = open(GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(device_->opens.size(), 1u);
  EXPECT_EQ(device_->opens[0].desired_access, GENERIC_READ | GENERIC_WRITE);

  uint8_t in[4] = {1, 2, 3, 4};
  uint8_t out[8];
  // The system buffer starts as zeros, so a surviving 0xEE at index 4 proves that the copy stopped
  // after the four reported bytes.
  std::memset(out, 0xEE, sizeof(out));
  DWORD bytes = 99;
  ASSERT_TRUE(DeviceIoControl(h, kCode, in, 4, out, 8, &bytes, nullptr));
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{4, 3, 2, 1, 0xEE}))
      << "only the bytes reported reach the caller";

  // Set before the request is issued, so that control() queues it and the main thread blocks until
  // the other thread completes it.
  device_->hold = true;
  std::thread completer([&] {
    std::shared_ptr<sim::IoRequest> r;
    while (!(r = device_->take())) std::this_thread::yield();
    // Reports two of the four bytes the device wrote: 4 and 3 arrive, and out[2] keeps the zero
    // set before the call.
    r->complete(0, 2);
  });
  std::memset(out, 0, sizeof(out));
  ASSERT_TRUE(DeviceIoControl(h, kCode, in, 4, out, 8, &bytes, nullptr));
  completer.join();
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[2], 0);

  // Without an OVERLAPPED there must be a place for the byte count.
  EXPECT_FALSE(DeviceIoControl(h, kCode, in, 4, out, 8, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(h);
}

TEST_F(DeviceIoTest, OverlappedRequestsCompleteAtOnceOrPendThenComplete) {
  HANDLE h = open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // An auto-reset event, initially unsignalled: the successful zero-timeout wait below proves the
  // completion signalled it, and also resets it for the next request.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  uint8_t in[3] = {7, 8, 9};
  uint8_t out[3] = {};
  DWORD bytes = 0;

  // At once: TRUE, and the OVERLAPPED is complete too.
  ASSERT_TRUE(DeviceIoControl(h, kCode, in, 3, out, 3, &bytes, &ov));
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(ov.Internal, 0u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

  // Pending, then success.
  device_->hold = true;
  std::memset(out, 0, sizeof(out));
  EXPECT_FALSE(DeviceIoControl(h, kCode, in, 3, out, 3, &bytes, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  // Without waiting, a request still held by the device reads as incomplete.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_EQ(out[0], 0) << "nothing reaches the caller before the completion";
  // DeviceIoControl has already returned, so the request is sure to be queued and take() needs no
  // retry. Completing on another thread shows that completion is not tied to the issuing one.
  std::thread([r = device_->take()] { r->complete(0, 3); }).join();
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &bytes, TRUE));
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(out[0], 9);

  // Pending, then an error: the output stays untouched.
  std::memset(out, 0x55, sizeof(out));
  EXPECT_FALSE(DeviceIoControl(h, kCode, in, 3, out, 3, &bytes, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  // Kept in a variable so that a second completion can be tried on the same request.
  auto r = device_->take();
  EXPECT_TRUE(r->complete(ERROR_IO_DEVICE, 0));
  EXPECT_FALSE(r->complete(0, 3)) << "a request completes once";
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  EXPECT_EQ(out[0], 0x55);
  CloseHandle(event);
  CloseHandle(h);
}

// Each call here must be turned away before control(), and the device's call count staying at zero
// is the proof. The order follows the checks one by one: access, buffers, injected fault, handle,
// kind of object, registration.
TEST_F(DeviceIoTest, WhatNeverReachesTheDevice) {
  HANDLE reader = open(GENERIC_READ, 0);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  DWORD bytes = 0;
  uint8_t buf[4] = {};
  EXPECT_FALSE(DeviceIoControl(reader, kWriteCode, buf, 4, buf, 4, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "the code needs write access";
  EXPECT_FALSE(DeviceIoControl(reader, kCode, nullptr, 4, buf, 4, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
  // The handle, code and buffers of the next call are all valid, so the injected fault alone
  // explains its failure.
  m_->faults().fail_nth("DeviceIoControl", 1, ERROR_GEN_FAILURE);
  EXPECT_FALSE(DeviceIoControl(reader, kCode, buf, 4, buf, 4, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_EQ(device_->calls, 0);
  EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(0x4444), kCode, buf, 4, buf, 4, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // A file and a device interface that nobody serves.
  HANDLE file = CreateFileA("C:\\x.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeviceIoControl(file, kCode, buf, 4, buf, 4, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(file);
  // An active interface in the device tree can be opened with no handler behind it, but its handle
  // has nothing to pass a control request to.
  sim::DeviceDesc dev;
  dev.instance_id = u"PCI\\DEV\\0";
  dev.interfaces.push_back({GUID_DEVINTERFACE_DISK, u"\\\\?\\pci#dev#0#{disk}", true});
  std::string error;
  ASSERT_TRUE(m_->devices().add(dev, &error)) << error;
  HANDLE plain = CreateFileW(u"\\\\?\\pci#dev#0#{disk}", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeviceIoControl(plain, kCode, buf, 4, buf, 4, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(plain);

  // A device that goes away: old handles fail, new opens do not find it, even when the
  // path is served again by someone else.
  ASSERT_TRUE(m_->device_registry().remove(kPath));
  EXPECT_FALSE(DeviceIoControl(reader, kCode, buf, 4, buf, 4, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(open(GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The path is served again by a different device, yet the old handle still fails because it
  // belongs to the removed registration.
  ASSERT_TRUE(m_->device_registry().add(kPath, std::make_shared<MirrorDevice>(), &error));
  EXPECT_FALSE(DeviceIoControl(reader, kCode, buf, 4, buf, 4, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  CloseHandle(reader);
  EXPECT_EQ(device_->calls, 0);
}

// An open can be refused by the share modes of existing handles, by the device itself or by an
// inactive interface. Each case is made to fail alone, with its own error.
TEST_F(DeviceIoTest, OpensFollowShareModesTheTreeAndTheDevice) {
  // This handle shares reading only, so the second open, which asks for writing, conflicts with
  // it.
  HANDLE first = open(GENERIC_READ | GENERIC_WRITE, 0, FILE_SHARE_READ);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open(GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(first);

  // The device's own error comes back unchanged from CreateFile.
  device_->refuse_open = ERROR_ACCESS_DENIED;
  EXPECT_EQ(open(GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The same device object serves the interface path below, so a refusal left in place would make
  // that open fail too.
  device_->refuse_open = 0;

  // A served path that is also an interface of the tree opens only while it is active.
  const std::u16string itf = u"\\\\?\\root#thing#0000#{x}";
  sim::DeviceDesc dev;
  dev.instance_id = u"ROOT\\THING\\0000";
  // The last field marks the interface inactive, so the first open fails although a handler is
  // registered for the path.
  dev.interfaces.push_back({GUID_DEVINTERFACE_DISK, itf, false});
  std::string error;
  ASSERT_TRUE(m_->devices().add(dev, &error)) << error;
  ASSERT_TRUE(m_->device_registry().add(itf, device_, &error)) << error;
  EXPECT_EQ(CreateFileW(itf.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  m_->devices().set_interface_active(itf, true);
  // Opened in upper case although registered in lower case: the lookup ignores case.
  HANDLE h = CreateFileW(u"\\\\?\\ROOT#THING#0000#{X}", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD bytes = 0;
  // One buffer serves as input and output. The device works on copies, so 1, 2 comes back as 2, 1
  // without overwriting its own input.
  uint8_t buf[2] = {1, 2};
  EXPECT_TRUE(DeviceIoControl(h, kCode, buf, 2, buf, 2, &bytes, nullptr));
  EXPECT_EQ(buf[0], 2);
  CloseHandle(h);
  // SetUp registered this path in upper case, so the lower-case spelling counts as a duplicate.
  EXPECT_FALSE(m_->device_registry().add(u"\\\\.\\physicaldrive7", device_, &error)) << "the path is taken";
}

}  // namespace
