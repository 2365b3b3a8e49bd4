// Every handler module of the test server, in one list: a new module appends its call.
#include "vzsd_server.h"

void vzsd_srv_add_all(vzsd_srv_table& t) {
    vzsd_srv_add_login(t);
    vzsd_srv_add_file(t);
    vzsd_srv_add_ctl(t);
    vzsd_srv_add_dir(t);
}
