/* Which Port handle values this process's PortOpen returned and PortClose has
 * not closed yet. Plain C, shared by every port layer. */
#ifndef KESTREL_PORT_HANDLES_H
#define KESTREL_PORT_HANDLES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int port_handle_add(int32_t handle);    /* 0 ok, -1 table full */
int port_handle_known(int32_t handle);  /* 1 if open by us, else 0 */
int port_handle_remove(int32_t handle); /* 0 removed, -1 not known */

#ifdef __cplusplus
}
#endif

#endif
