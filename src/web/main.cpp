// The tallvane executable: runs the start-up sequence and serves until stopped.
// Command-line arguments are ignored.
#include "web/startup.hpp"

int main() { return tallvane::web::run_server(tallvane::integrations::build_provider_registry()); }
