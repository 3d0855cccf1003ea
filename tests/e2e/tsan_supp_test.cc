// Thread build only: a race of ours inside an RPC handler is reported although the handler
// runs below gRPC's uninstrumented frames. CTest passes this test when ThreadSanitizer
// reports the race with this file on top, so a suppression that names a library anywhere in
// a stack (and so hides every handler) fails it.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kavriserver/common/api_server.h"
#include "kavriserver/common/kavriapi.grpc.pb.h"

namespace kavri {
namespace {

// Written by the handler and by a thread of the test with nothing ordering the two.
int unguarded = 0;

class RacingService final : public kvapi::KavriAPI::Service {
 public:
  grpc::Status Ping(grpc::ServerContext*, const kvapi::PingRequest*, kvapi::PingReply*) override {
    unguarded = 1;
    return grpc::Status::OK;
  }
};

TEST(TsanSuppressionsTest, AHandlerRacingWithOurThreadIsReported) {
  RacingService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server = start_api_server(&service, "127.0.0.1:0", &port);
  ASSERT_NE(server, nullptr);
  auto stub = kvapi::KavriAPI::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  std::thread writer([] { unguarded = 2; });
  grpc::ClientContext context;
  kvapi::PingRequest request;
  kvapi::PingReply reply;
  EXPECT_TRUE(stub->Ping(&context, request, &reply).ok());
  writer.join();
  server->Shutdown();
  EXPECT_NE(unguarded, 0);
}

}  // namespace
}  // namespace kavri
