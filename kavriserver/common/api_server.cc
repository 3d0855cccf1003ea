#include "kavriserver/common/api_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>

namespace kavri {

std::unique_ptr<grpc::Server> start_api_server(grpc::Service* service, const std::string& address,
                                               int* bound_port) {
  grpc::EnableDefaultHealthCheckService(true);
  // Called explicitly: with --as-needed linking the plugin's static registration alone
  // would be dropped together with the library, and reflection would silently vanish.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();

  int port = 0;
  grpc::ServerBuilder builder;
  // Without this a second server could share the port and split the clients between them.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    if (server) server->Shutdown();
    return nullptr;
  }
  if (bound_port != nullptr) *bound_port = port;
  set_api_serving(*server, true);
  return server;
}

void set_api_serving(grpc::Server& server, bool serving) {
  if (grpc::HealthCheckServiceInterface* health = server.GetHealthCheckService()) {
    health->SetServingStatus(kApiServiceName, serving);
  }
}

}  // namespace kavri
