// The test server's file requests (to come).
#include "vzsd_server.h"

void vzsd_srv_add_file(vzsd_srv_table& t) {
    (void)t;
}
