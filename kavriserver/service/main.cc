// kavri_server: a console program with a wide entry point, which runs as the Windows
// service "KavriServer" or, with "debug", in the console.

#include "kavriserver/service/program_entry.h"

int wmain(int argc, WCHAR* argv[]) { return kavri::program_main(argc, argv); }
