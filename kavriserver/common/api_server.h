#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

namespace kavri {

// Builds and starts a gRPC server on `address` ("127.0.0.1:50056"; port 0 picks a free
// one) with insecure credentials, server reflection and the default health-check service,
// serving `service`, which the caller keeps alive until the server is shut down.
// Returns null when the server cannot start (address taken, port out of range); the port
// actually bound is stored in *bound_port when given.
std::unique_ptr<grpc::Server> start_api_server(grpc::Service* service, const std::string& address,
                                               int* bound_port = nullptr);

}  // namespace kavri
