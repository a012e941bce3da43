/* Modbus slave on libmodbus for the driver tests: TCP on 127.0.0.1 (a free
   port or a given one) or RTU on a serial line, with a fixed map, optional
   unit filter, one optionally late answer and a log of writes.

   Map: coil i = (i % 3 == 0), input i = i % 2, holding i = 1000 + i, input
   register i = 2000 + i, except holding 60..63 = 3FC0 0000 FFFF FFFE (1.5f
   and -2 high word first). Addresses 0..199.

   mb_server (--port N | --tty PATH) [--units 1,2] [--delay-ms D --delay-nth K] [--log FILE]
   Prints "READY <port>" once it listens; runs until killed. */
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

static int units[256];
static int any_unit = 1;
static int delay_ms = 0, delay_nth = 0, requests = 0;
static FILE* log_file = NULL;

static void serve_one(modbus_t* ctx, modbus_mapping_t* map, const uint8_t* q, int len, int header) {
  int unit = q[header - 1];
  if (!any_unit && !units[unit]) return; /* silent for other units */
  if (delay_nth > 0 && ++requests == delay_nth) usleep((useconds_t)delay_ms * 1000);
  modbus_reply(ctx, q, len, map);
  int fc = q[header];
  if (log_file && (fc == 5 || fc == 6 || fc == 16)) {
    int addr = q[header + 1] << 8 | q[header + 2];
    fprintf(log_file, "unit %d fc %d addr %d\n", unit, fc, addr);
    fflush(log_file);
  }
}

int main(int argc, char** argv) {
  int port = -1;
  const char* tty = NULL;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--port") && i + 1 < argc) port = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--tty") && i + 1 < argc) tty = argv[++i];
    else if (!strcmp(argv[i], "--delay-ms") && i + 1 < argc) delay_ms = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--delay-nth") && i + 1 < argc) delay_nth = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--log") && i + 1 < argc) log_file = fopen(argv[++i], "a");
    else if (!strcmp(argv[i], "--units") && i + 1 < argc) {
      any_unit = 0;
      for (char* s = strtok(argv[++i], ","); s; s = strtok(NULL, ",")) units[atoi(s) & 0xFF] = 1;
    } else {
      fprintf(stderr, "usage: mb_server (--port N | --tty PATH) [--units L] [--delay-ms D --delay-nth K] [--log F]\n");
      return 2;
    }
  }
  modbus_mapping_t* map = modbus_mapping_new(200, 200, 200, 200);
  for (int i = 0; i < 200; ++i) {
    map->tab_bits[i] = i % 3 == 0;
    map->tab_input_bits[i] = i % 2;
    map->tab_registers[i] = (uint16_t)(1000 + i);
    map->tab_input_registers[i] = (uint16_t)(2000 + i);
  }
  map->tab_registers[60] = 0x3FC0;
  map->tab_registers[61] = 0x0000;
  map->tab_registers[62] = 0xFFFF;
  map->tab_registers[63] = 0xFFFE;
  uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];

  if (tty) {
    modbus_t* ctx = modbus_new_rtu(tty, 115200, 'N', 8, 1);
    int first = 1;
    for (int u = 1; u < 256; ++u)
      if (units[u]) { first = u; break; }
    modbus_set_slave(ctx, first);
    if (modbus_connect(ctx) != 0) { fprintf(stderr, "connect: %s\n", modbus_strerror(errno)); return 1; }
    printf("READY 0\n");
    fflush(stdout);
    for (;;) {
      int rc = modbus_receive(ctx, q);
      if (rc > 0) serve_one(ctx, map, q, rc, 1);
    }
  }

  if (port < 0) port = 0;
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  int server = modbus_tcp_listen(ctx, 8);
  if (server < 0) { fprintf(stderr, "listen: %s\n", modbus_strerror(errno)); return 1; }
  struct sockaddr_in sa;
  socklen_t sl = sizeof sa;
  getsockname(server, (struct sockaddr*)&sa, &sl);
  printf("READY %d\n", ntohs(sa.sin_port));
  fflush(stdout);
  fd_set all;
  FD_ZERO(&all);
  FD_SET(server, &all);
  int maxfd = server;
  for (;;) {
    fd_set rd = all;
    if (select(maxfd + 1, &rd, NULL, NULL, NULL) < 0) continue;
    for (int fd = 0; fd <= maxfd; ++fd) {
      if (!FD_ISSET(fd, &rd)) continue;
      if (fd == server) {
        int c = accept(server, NULL, NULL);
        if (c >= 0 && c < FD_SETSIZE) {
          FD_SET(c, &all);
          if (c > maxfd) maxfd = c;
        } else if (c >= 0) {
          close(c);
        }
        continue;
      }
      modbus_set_socket(ctx, fd);
      int rc = modbus_receive(ctx, q);
      if (rc > 0) serve_one(ctx, map, q, rc, 7);
      else if (rc < 0) {
        close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
}
