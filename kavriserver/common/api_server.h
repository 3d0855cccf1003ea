#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

namespace kavri {

// The service name that health probes ask for by name.
inline constexpr char kApiServiceName[] = "kvapi.KavriAPI";

// Builds and starts a gRPC server on `address` ("127.0.0.1:50056"; port 0 picks a free
// one) with insecure credentials, server reflection and the default health-check service,
// serving `service`, which the caller keeps alive until the server is shut down. The health
// check answers SERVING for the empty name and for kApiServiceName once this returns.
// Returns null when the server cannot start (address taken, port out of range); the port
// actually bound is stored in *bound_port when given.
std::unique_ptr<grpc::Server> start_api_server(grpc::Service* service, const std::string& address,
                                               int* bound_port = nullptr);

// What the health check answers for kApiServiceName: NOT_SERVING from the moment a stop
// begins, SERVING again when the stop is refused. The empty name is left as it is.
void set_api_serving(grpc::Server& server, bool serving);

}  // namespace kavri
