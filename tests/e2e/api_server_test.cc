// The API service over real gRPC on 127.0.0.1: registration of all 46 methods, their
// default answers, server reflection and health checking.
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/sync_stream.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/common/api_server.h"
#include "kavriserver/common/kavriapi.grpc.pb.h"
#include "kavriserver/common/kavriapi_methods.h"

namespace kavri {
namespace {

namespace pb = google::protobuf;

// Runs the API service behind a real gRPC server on a loopback port and checks what a client sees:
// status, message, whether a reply came, and its bytes. A test makes a service object, hands it to
// ApiServer, which starts it and opens a channel, and then calls by path through call_raw or, for
// reflection, through ReflectionClient. The service is borrowed, so it is declared before the
// ApiServer and outlives it. Handlers run on gRPC's threads, so what they record for a test is
// kept under a mutex. The method names come from one macro list, whose order the tests compare
// with the calls made and with the reflected schema.
std::vector<std::string> declared_methods() {
  std::vector<std::string> names;
// Each entry of the list becomes one push_back of its name as a string, so the vector keeps the
// list's order.
#define KAVRI_NAME(name) names.push_back(#name);
  KAVRI_API_METHODS(KAVRI_NAME)
#undef KAVRI_NAME
  return names;
}

// The slice copies the bytes, so the buffer does not depend on the string afterwards. An empty
// string still gives a valid buffer, a message of zero length.
grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// A message may arrive in several slices, which are joined in order. A failed dump gives an empty
// string, just as an empty message does.
std::string from_buffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// got_reply tells a reply of zero bytes from no reply at all; reply is empty in both cases.
struct CallResult {
  grpc::Status status;
  bool got_reply = false;
  std::string reply;
};

// A unary call by path with raw bytes, so one loop covers every method.
CallResult call_raw(grpc::Channel* channel, const std::string& path, const std::string& request) {
  grpc::ClientContext context;
  grpc::ByteBuffer req = to_buffer(request);
  grpc::ByteBuffer resp;
  CallResult result;
  // With ByteBuffer on both sides no protobuf type is involved, and the call blocks until the
  // status is in. RpcMethod keeps the pointer from c_str(), which stays good because path outlives
  // the blocking call.
  result.status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel, grpc::internal::RpcMethod(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC),
      &context, req, &resp);
  // A default-made ByteBuffer is not valid until a message is stored in it, so this is false when
  // the server sent a status alone.
  result.got_reply = resp.Valid();
  if (result.got_reply) result.reply = from_buffer(resp);
  return result;
}

// Deduces a method's request and reply types from the generated base, so the overriding
// service below is written from the method names alone.
template <typename F>
struct Signature;
// Matches a pointer to a unary member function of the generated service. Req is deduced without
// its const, which the override macro puts back. The general template has no body, so a method of
// another shape, such as a streaming one, does not compile.
template <typename C, typename Req, typename Rep>
struct Signature<grpc::Status (C::*)(grpc::ServerContext*, const Req*, Rep*)> {
  using Request = Req;
  using Reply = Rep;
};

// Overrides each listed method with the same body, so the test can tell from the message and from
// calls() which one a path led to.
class EveryMethodService final : public kvapi::KavriAPI::Service {
 public:
// For Ping this expands to an override taking const PingRequest* and PingReply* that returns
// reached("Ping"). The override keyword makes a listed name that the base lacks a compile error.
#define KAVRI_OVERRIDE(name)                                                                     \
  grpc::Status name(grpc::ServerContext*,                                                        \
                    const Signature<decltype(&kvapi::KavriAPI::Service::name)>::Request*,        \
                    Signature<decltype(&kvapi::KavriAPI::Service::name)>::Reply*) override {     \
    return reached(#name);                                                                       \
  }
  KAVRI_API_METHODS(KAVRI_OVERRIDE)
#undef KAVRI_OVERRIDE

  std::vector<std::string> calls() {
    // The copy is made under the lock, so the caller can compare it without racing a handler.
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  grpc::Status reached(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the status is returned, so a client that has its answer finds the name in
    // calls().
    calls_.push_back(name);
    // A failing method with a distinctive message: proves this override answered, and that
    // a failure sends no reply.
    return grpc::Status(grpc::StatusCode::ABORTED, std::string("reached ") + name);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Owns a running server and a channel to it. When the start fails there is no channel and
// channel() is null, so tests assert ok() first.
class ApiServer {
 public:
  explicit ApiServer(grpc::Service* service) {
    // Port 0 lets the system pick a free port; the number picked comes back in port_, which the
    // channel's address needs.
    server_ = start_api_server(service, "127.0.0.1:0", &port_);
    if (server_) {
      channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                     grpc::InsecureChannelCredentials());
    }
  }
  ~ApiServer() {
    // Shutdown waits for running handlers, so none is still using the service when the caller
    // destroys it.
    if (server_) server_->Shutdown();
  }
  bool ok() const { return server_ != nullptr; }
  grpc::Channel* channel() { return channel_.get(); }
  grpc::Server* server() { return server_.get(); }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST(ApiServerTest, EveryPathOfTheBaseAnswersUnimplementedWithoutReply) {
  kvapi::KavriAPI::Service base;
  ApiServer server(&base);
  ASSERT_TRUE(server.ok());
  // The service is reached through the file of one of its messages; FindServiceByName takes the
  // name without its package.
  const pb::ServiceDescriptor* service = kvapi::Void::descriptor()->file()->FindServiceByName("KavriAPI");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 46);
  for (int i = 0; i < service->method_count(); ++i) {
    const std::string path = "/kvapi.KavriAPI/" + service->method(i)->name();
    // Zero bytes parse as a request with no field set, so one request does for all the methods.
    CallResult r = call_raw(server.channel(), path, "");
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(r.status.error_message(), "") << path;
    EXPECT_FALSE(r.got_reply) << path;
  }
}

TEST(ApiServerTest, AnOverridingServiceIsReachedOnEveryPath) {
  EveryMethodService service;
  ApiServer server(&service);
  ASSERT_TRUE(server.ok());
  const auto names = declared_methods();
  ASSERT_EQ(names.size(), 46u);
  for (const auto& name : names) {
    CallResult r = call_raw(server.channel(), "/kvapi.KavriAPI/" + name, "");
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::ABORTED) << name;
    EXPECT_EQ(r.status.error_message(), "reached " + name);
    EXPECT_FALSE(r.got_reply) << name;
  }
  // The calls are made one after another, each waiting for its answer, so the record must equal
  // the list in order as well as in content.
  EXPECT_EQ(service.calls(), names);
  // An unknown path never reaches the service.
  CallResult r = call_raw(server.channel(), "/kvapi.KavriAPI/NoSuchMethod", "");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // The count is still 46, so the refusal came from the server itself and no override ran.
  EXPECT_EQ(service.calls().size(), 46u);
}

TEST(ApiServerTest, EmptyVoidReplyIsSentAsZeroBytes) {
  class StopOnly final : public kvapi::KavriAPI::Service {
    // The override is private in this class, which does not matter: it is called through the
    // base's public virtual method.
    grpc::Status CCStopCurrentTask(grpc::ServerContext*, const kvapi::Void*, kvapi::Void*) override {
      return grpc::Status::OK;
    }
  } service;
  ApiServer server(&service);
  ASSERT_TRUE(server.ok());
  CallResult r = call_raw(server.channel(), "/kvapi.KavriAPI/CCStopCurrentTask", "");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  // A Void with nothing set serialises to zero bytes, yet it is a message, unlike the bare status
  // of a failed call.
  EXPECT_TRUE(r.got_reply);
  EXPECT_EQ(r.reply, "");
}

// A request field that the type does not declare reaches the method as an unknown field;
// a method that filled its reply and then failed sends no reply at all.
TEST(ApiServerTest, UnknownRequestFieldsArriveAndAFailedMethodSendsNoReply) {
  class PingOnly final : public kvapi::KavriAPI::Service {
   public:
    grpc::Status Ping(grpc::ServerContext*, const kvapi::PingRequest* req, kvapi::PingReply* rep) override {
      std::lock_guard<std::mutex> lock(mutex);
      seed = req->seed();
      unknown.clear();
      req->GetReflection()->GetUnknownFields(*req).SerializeToString(&unknown);
      // The reply is filled before the status is chosen, so the failing call also has a reply to
      // drop. Flipping the low bit turns seed 7 into 6, so an echoed request would not pass for
      // the reply.
      rep->set_seed(req->seed() ^ 1u);
      return fail ? grpc::Status(grpc::StatusCode::INTERNAL, "filled, then failed") : grpc::Status::OK;
    }
    std::mutex mutex;
    bool fail = false;
    uint32_t seed = 0;
    std::string unknown;
  } service;
  ApiServer server(&service);
  ASSERT_TRUE(server.ok());
  kvapi::PingRequest known;
  known.set_seed(7);
  std::string request;
  ASSERT_TRUE(known.SerializeToString(&request));
  // The tag bytes F8 06 decode to 0x78 + 6 * 128 = 888, which is 111 * 8 + 0: field 111, wire type
  // varint.
  const std::string extra("\xF8\x06\x2A", 3);  // field 111, varint 42: not declared
  // Protobuf fields may simply follow one another, so the appended bytes parse as part of the same
  // message.
  request += extra;

  CallResult ok = call_raw(server.channel(), "/kvapi.KavriAPI/Ping", request);
  ASSERT_TRUE(ok.status.ok()) << ok.status.error_message();
  {
    // The inner block releases the mutex before the next call; Ping takes the same mutex, so
    // holding it across the call would block both sides for good.
    std::lock_guard<std::mutex> lock(service.mutex);
    EXPECT_EQ(service.seed, 7u);
    EXPECT_EQ(service.unknown, extra);
    service.fail = true;
  }
  kvapi::PingReply reply;
  ASSERT_TRUE(ok.got_reply);
  ASSERT_TRUE(reply.ParseFromString(ok.reply));
  EXPECT_EQ(reply.seed(), 6u);

  CallResult failed = call_raw(server.channel(), "/kvapi.KavriAPI/Ping", request);
  EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.status.error_message(), "filled, then failed");
  EXPECT_FALSE(failed.got_reply);
}

// A reflection request built through the descriptors that the reflection plugin itself
// registered, so the test carries no copy of the reflection schema.
class ReflectionClient {
 public:
  // The types are looked up among the descriptors linked into this program and are null if nothing
  // registered them; available() must be checked before ask(), which uses them unchecked.
  explicit ReflectionClient(grpc::Channel* channel) : channel_(channel) {
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    request_type_ = pool->FindMessageTypeByName("grpc.reflection.v1alpha.ServerReflectionRequest");
    response_type_ = pool->FindMessageTypeByName("grpc.reflection.v1alpha.ServerReflectionResponse");
  }
  bool available() const { return request_type_ != nullptr && response_type_ != nullptr; }

  // Sends one request with string field `field` set to `value`; returns the response.
  std::unique_ptr<pb::Message> ask(const std::string& field, const std::string& value) {
    const pb::Message* proto = factory_.GetPrototype(request_type_);
    std::unique_ptr<pb::Message> request(proto->New());
    request->GetReflection()->SetString(request.get(), request_type_->FindFieldByName(field), value);

    grpc::ClientContext context;
    // Creating the stream starts the call. The context is declared first because it must outlive
    // the stream.
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
            channel_,
            grpc::internal::RpcMethod("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                      grpc::internal::RpcMethod::BIDI_STREAMING),
            &context));
    std::string bytes;
    request->SerializeToString(&bytes);
    grpc::ByteBuffer out = to_buffer(bytes);
    grpc::ByteBuffer in;
    std::unique_ptr<pb::Message> response(factory_.GetPrototype(response_type_)->New());
    if (!stream->Write(out) || !stream->Read(&in)) return nullptr;
    // Closing the sending side tells the server that no more requests follow, so it can end the
    // call; Finish waits for that end.
    stream->WritesDone();
    stream->Finish();
    if (!response->ParseFromString(from_buffer(in))) return nullptr;
    return response;
  }

 private:
  grpc::Channel* channel_;
  const pb::Descriptor* request_type_ = nullptr;
  const pb::Descriptor* response_type_ = nullptr;
  // Messages made from this factory's prototypes must not outlive it, so a response from ask() has
  // to be destroyed before the client. The test declares its client first for that order.
  pb::DynamicMessageFactory factory_;
};

TEST(ApiServerTest, ReflectionListsTheServiceWithItsMethodsInOrder) {
  kvapi::KavriAPI::Service base;
  ApiServer server(&base);
  ASSERT_TRUE(server.ok());
  ReflectionClient client(server.channel());
  ASSERT_TRUE(client.available()) << "the reflection plugin was not linked";

  auto listed = client.ask("list_services", "*");
  ASSERT_NE(listed, nullptr) << "reflection is not served";
  const pb::Reflection* refl = listed->GetReflection();
  const pb::FieldDescriptor* list_field = listed->GetDescriptor()->FindFieldByName("list_services_response");
  // The response holds one of several answers, an error among them, and reading an absent one
  // would just give an empty default, so presence is checked first.
  ASSERT_TRUE(refl->HasField(*listed, list_field));
  const pb::Message& list = refl->GetMessage(*listed, list_field);
  const pb::FieldDescriptor* service_field = list.GetDescriptor()->FindFieldByName("service");
  std::set<std::string> services;
  for (int i = 0; i < list.GetReflection()->FieldSize(list, service_field); ++i) {
    const pb::Message& s = list.GetReflection()->GetRepeatedMessage(list, service_field, i);
    services.insert(s.GetReflection()->GetString(s, s.GetDescriptor()->FindFieldByName("name")));
  }
  EXPECT_TRUE(services.count("kvapi.KavriAPI")) << "kvapi.KavriAPI not listed";
  EXPECT_TRUE(services.count("grpc.health.v1.Health")) << "health service not listed";

  auto file = client.ask("file_containing_symbol", "kvapi.KavriAPI");
  ASSERT_NE(file, nullptr);
  const pb::FieldDescriptor* fdr_field = file->GetDescriptor()->FindFieldByName("file_descriptor_response");
  ASSERT_TRUE(file->GetReflection()->HasField(*file, fdr_field));
  const pb::Message& fdr = file->GetReflection()->GetMessage(*file, fdr_field);
  const pb::FieldDescriptor* protos = fdr.GetDescriptor()->FindFieldByName("file_descriptor_proto");
  ASSERT_GE(fdr.GetReflection()->FieldSize(fdr, protos), 1);
  pb::FileDescriptorProto fd;
  // Each entry is a serialised FileDescriptorProto; the first is taken as the file that declares
  // the symbol, and its imports may follow.
  ASSERT_TRUE(fd.ParseFromString(fdr.GetReflection()->GetRepeatedString(fdr, protos, 0)));
  EXPECT_EQ(fd.name(), "kavriapi.proto");
  EXPECT_EQ(fd.package(), "kvapi");
  ASSERT_EQ(fd.service_size(), 1);
  std::vector<std::string> methods;
  for (const auto& m : fd.service(0).method()) {
    methods.push_back(m.name());
    EXPECT_FALSE(m.client_streaming() || m.server_streaming()) << m.name();
  }
  // Ties the macro list to the schema: a method added to the .proto but not to the list, or put in
  // another place, fails here.
  EXPECT_EQ(methods, declared_methods());
}

TEST(ApiServerTest, HealthCheckAnswersServing) {
  kvapi::KavriAPI::Service base;
  ApiServer server(&base);
  ASSERT_TRUE(server.ok());
  // HealthCheckRequest with an empty service name is zero bytes; SERVING is status 1.
  CallResult r = call_raw(server.channel(), "/grpc.health.v1.Health/Check", "");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  // 0x08 is the tag of field 1 as a varint (1 << 3 | 0), and 0x01 is its value.
  EXPECT_EQ(r.reply, std::string("\x08\x01", 2));
}

// A stock probe asks by the service's name: SERVING once the server is up, NOT_SERVING from
// the start of a stop (and SERVING again if the stop is refused); the empty name is left
// alone, and a name that is not served is NOT_FOUND.
TEST(ApiServerTest, HealthCheckByServiceNameFollowsTheStop) {
  kvapi::KavriAPI::Service base;
  ApiServer server(&base);
  ASSERT_TRUE(server.ok());
  const auto check = [&](const std::string& name) {
    // HealthCheckRequest: the name is field 1, a string.
    std::string request;
    // 0x0a is the tag of field 1 with a length (1 << 3 | 2), then comes the length in one byte,
    // which holds for names up to 127 bytes: "kvapi.Other" is sent as 0a 0b and its 11 characters.
    // An empty name is the field's default and is left out.
    if (!name.empty()) request = std::string("\x0a", 1) + static_cast<char>(name.size()) + name;
    return call_raw(server.channel(), "/grpc.health.v1.Health/Check", request);
  };
  const std::string serving("\x08\x01", 2);
  const std::string not_serving("\x08\x02", 2);

  CallResult r = check(kApiServiceName);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.reply, serving);

  // The status is switched directly while the server keeps running, so the health service can
  // still be asked.
  set_api_serving(*server.server(), false);
  r = check(kApiServiceName);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.reply, not_serving);
  r = check("");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.reply, serving) << "the empty name is not the API's";

  set_api_serving(*server.server(), true);
  r = check(kApiServiceName);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.reply, serving);

  // An unknown name fails the call itself, so the status is checked and not a reply.
  EXPECT_EQ(check("kvapi.Other").status.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST(ApiServerTest, APortAlreadyTakenGivesNoServer) {
  kvapi::KavriAPI::Service base;
  int port = 0;
  auto first = start_api_server(&base, "127.0.0.1:0", &port);
  ASSERT_NE(first, nullptr);
  kvapi::KavriAPI::Service other;
  // The first server still holds the port. gRPC on Linux lets servers share a port by default, so
  // a null result requires start_api_server to claim its port exclusively.
  EXPECT_EQ(start_api_server(&other, "127.0.0.1:" + std::to_string(port)), nullptr);
  first->Shutdown();
}

}  // namespace
}  // namespace kavri
