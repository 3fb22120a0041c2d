/* dp_host: a Linux host in plain C that loads halvex itself, configures it
   from a net file, and runs halvex's DP master on a serial line through
   libiodrv-dp.

     dp_host HALVEX_SO NET_FILE LINE SECONDS

   LINE is a line description (/dev/ttyUSB0, /dev/pts/3,baud=1500000, fd:5).
   The host starts halvex as the runtime does (_IODrvInit with its service
   table and the driver function table), hands it one record per slave line
   of the net file and the bus line's parameters, asks IODrvFctGetIORange for
   the process area, opens the master on it and starts the master's thread.
   Then a PLC cycle every 10 ms for SECONDS: each slave's inputs read, its
   outputs written (byte k of cycle c: c + k), iodrv_dp_outputs_written. At
   the end each slave's status, and the exit status: 0 when every slave is in
   data exchange, 3 when one is not, 1 on a failure, 2 on a usage error.

   It reads the net file's station, ident, in, out, status, wd, tsdr,
   userprm and cfg keys and the bus line's param (iodrv-sim's format, see
   world/nets/sample.net); the keys only the simulated slaves or the opaque
   blocks use are skipped. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "iodrv_dp.h"

/* The host's tables: pointer-wide words, the offsets of the 32-bit host's
   build divided by 4. */
#define WORD(table, offset) ((table)[(offset) / 4])
enum { TABLE_WORDS = 572 / 4 + 1, SERVICE_WORDS = 64 };

typedef int32_t (*init_fn)(uintptr_t* services, uintptr_t* table);
typedef int32_t (*device_fn)(uint32_t device);
typedef int32_t (*module_fn)(int32_t index, const void* conf, uint32_t device);
typedef int32_t (*bus_fn)(const void* desc, uint32_t device);
typedef int32_t (*range_fn)(uintptr_t* offset, uintptr_t* size);
typedef int32_t (*write_fn)(uint32_t address, int32_t size, const uint8_t* data, uint32_t device);
typedef int32_t (*read_fn)(uint32_t address, int32_t size, uint8_t* data, uint32_t device);

/* The blocks halvex copies, byte-packed as the host hands them over. */
#pragma pack(push, 1)
struct bus_entry {
  uint8_t carried0[59];
  uint16_t entry_count;
  uint8_t carried61[4];
  const void* entries;
};
struct bus_desc {
  uint8_t carried0[7];
  uint8_t bus_param[67];
  uint8_t carried74;
  const struct bus_entry* first_entry;
};
#pragma pack(pop)

struct slave {
  int station;
  uint32_t in_start, in_bits, out_start, out_bits;
  uint8_t io_desc[27], block16[16], prm[251], cfg[257], block492[492], block102[102];
  const uint8_t* conf[6]; /* ModConfData: the six blocks */
};

enum { MAX_SLAVES = 125, MAX_DATA = 244 };
static struct slave slaves[MAX_SLAVES];
static int slave_count;
static struct bus_entry entry;
static struct bus_desc bus;

static void host_print(const char* format, va_list args) { vfprintf(stderr, format, args); }

static void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

/* "0B,1F,02" into out; the count, or -1 when a byte does not parse. */
static int hex_bytes(const char* text, uint8_t* out, int cap) {
  int n = 0;
  while (*text != '\0' && *text != ' ' && *text != '\t' && *text != '\n') {
    char* end = NULL;
    const unsigned long v = strtoul(text, &end, 16);
    if (end == text || v > 255 || n >= cap) return -1;
    out[n++] = (uint8_t)v;
    text = *end == ',' ? end + 1 : end;
  }
  return n;
}

static int read_net(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == NULL) {
    fprintf(stderr, "dp_host: %s: %s\n", path, strerror(errno));
    return 0;
  }
  char line[4096];
  int line_no = 0;
  while (fgets(line, sizeof line, f) != NULL) {
    ++line_no;
    if (strncmp(line, "bus", 3) == 0) {
      const char* p = strstr(line, "param=");
      if (p != NULL && hex_bytes(p + 6, bus.bus_param, sizeof bus.bus_param) < 0) {
        fprintf(stderr, "dp_host: %s:%d: the bus line's param= is not a list of at most %d hex bytes\n", path, line_no,
                (int)sizeof bus.bus_param);
        fclose(f);
        return 0;
      }
      continue;
    }
    if (strncmp(line, "station=", 8) != 0) continue;
    if (slave_count == MAX_SLAVES) {
      fprintf(stderr, "dp_host: %s:%d: more than %d slave lines\n", path, line_no, MAX_SLAVES);
      fclose(f);
      return 0;
    }
    struct slave* s = &slaves[slave_count];
    memset(s, 0, sizeof *s);
    unsigned status = 0, wd1 = 0, wd2 = 0, tsdr = 0, ident = 0;
    uint8_t user_prm[242], cfg[255];
    int user_prm_n = 0, cfg_n = 0;
    for (char* w = strtok(line, " \t\n"); w != NULL; w = strtok(NULL, " \t\n")) {
      if (sscanf(w, "station=%d", &s->station) == 1) continue;
      if (sscanf(w, "ident=%i", &ident) == 1) continue;
      if (sscanf(w, "in=%u/%u", &s->in_start, &s->in_bits) == 2) continue;
      if (sscanf(w, "out=%u/%u", &s->out_start, &s->out_bits) == 2) continue;
      if (sscanf(w, "status=%i", &status) == 1) continue;
      if (sscanf(w, "wd=%u,%u", &wd1, &wd2) == 2) continue;
      if (sscanf(w, "tsdr=%u", &tsdr) == 1) continue;
      if (strncmp(w, "userprm=", 8) == 0 && (user_prm_n = hex_bytes(w + 8, user_prm, sizeof user_prm)) < 0) break;
      if (strncmp(w, "cfg=", 4) == 0 && (cfg_n = hex_bytes(w + 4, cfg, sizeof cfg)) < 0) break;
    }
    if (user_prm_n < 0 || cfg_n < 0) {
      fprintf(stderr, "dp_host: %s:%d: a byte list does not parse\n", path, line_no);
      fclose(f);
      return 0;
    }
    /* A slave carries at most 244 input and 244 output bytes: the host's
       buffers below hold no more. */
    if (s->in_bits % 8 != 0 || s->out_bits % 8 != 0 || s->in_bits / 8 > MAX_DATA || s->out_bits / 8 > MAX_DATA) {
      fprintf(stderr, "dp_host: %s:%d: in= and out= take whole bytes, at most %d each (%d bits)\n", path, line_no,
              MAX_DATA, MAX_DATA * 8);
      fclose(f);
      return 0;
    }
    /* The blocks as halvex reads them. */
    s->io_desc[0] = (uint8_t)s->station;
    put32(&s->io_desc[9], s->in_start);
    put32(&s->io_desc[13], s->in_bits);
    put32(&s->io_desc[19], s->out_start);
    put32(&s->io_desc[23], s->out_bits);
    const int prm_len = 9 + user_prm_n, cfg_len = 2 + cfg_n;
    s->prm[0] = (uint8_t)prm_len;
    s->prm[1] = (uint8_t)(prm_len >> 8);
    s->prm[2] = (uint8_t)status;
    s->prm[3] = (uint8_t)wd1;
    s->prm[4] = (uint8_t)wd2;
    s->prm[5] = (uint8_t)tsdr;
    s->prm[6] = (uint8_t)(ident >> 8); /* Ident_Number, high byte first */
    s->prm[7] = (uint8_t)ident;
    memcpy(&s->prm[9], user_prm, (size_t)user_prm_n);
    s->cfg[0] = (uint8_t)cfg_len;
    s->cfg[1] = (uint8_t)(cfg_len >> 8);
    memcpy(&s->cfg[2], cfg, (size_t)cfg_n);
    const uint8_t* conf[6] = {s->io_desc, s->block16, s->prm, s->cfg, s->block492, s->block102};
    memcpy(s->conf, conf, sizeof conf);
    ++slave_count;
  }
  fclose(f);
  bus.first_entry = &entry;
  if (slave_count == 0) fprintf(stderr, "dp_host: %s: no slave line\n", path);
  return slave_count > 0;
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: dp_host HALVEX_SO NET_FILE LINE SECONDS\n");
    return 2;
  }
  char* end = NULL;
  errno = 0;
  const double seconds = strtod(argv[4], &end);
  if (errno != 0 || end == argv[4] || *end != '\0' || !(seconds > 0) || seconds > 1e6) {
    fprintf(stderr, "dp_host: SECONDS takes a time above 0 (e.g. 2.5), not '%s'\n", argv[4]);
    fprintf(stderr, "usage: dp_host HALVEX_SO NET_FILE LINE SECONDS\n");
    return 2;
  }
  if (!read_net(argv[2])) return 1;

  /* halvex started as the runtime starts it. */
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (lib == NULL) {
    fprintf(stderr, "dp_host: %s\n", dlerror());
    return 1;
  }
  init_fn init = (init_fn)dlsym(lib, "_IODrvInit");
  static uintptr_t services[SERVICE_WORDS], table[TABLE_WORDS];
  WORD(services, 172) = (uintptr_t)host_print;
  if (init == NULL || init(services, table) != 1) {
    fprintf(stderr, "dp_host: %s: _IODrvInit missing or failed\n", argv[1]);
    return 1;
  }
  ((device_fn)WORD(table, 36))(0); /* IODrvFctStartConfigureIONet */
  for (int i = 0; i < slave_count; ++i) ((module_fn)WORD(table, 48))(i, slaves[i].conf, 0);
  ((device_fn)WORD(table, 44))(0);    /* IODrvFctDoneConfigureIONet */
  ((bus_fn)WORD(table, 52))(&bus, 0); /* IODrvFctConfigureDevice */
  uintptr_t offset = 0, size = 0;
  ((range_fn)WORD(table, 32))(&offset, &size); /* IODrvFctGetIORange */

  /* The master on the area, on its own thread. */
  iodrv_dp_master* m = NULL;
  char error[512];
  if (iodrv_dp_open((void*)offset, argv[3], NULL, &m, error, sizeof error) != IODRV_DP_OK) {
    fprintf(stderr, "dp_host: %s\n", error);
    return 1;
  }
  if (iodrv_dp_run(m, error, sizeof error) != IODRV_DP_OK) {
    fprintf(stderr, "dp_host: %s\n", error);
    iodrv_dp_close(m);
    return 1;
  }
  for (size_t i = 0; i < iodrv_dp_message_count(m); ++i) fprintf(stderr, "dp_host: %s\n", iodrv_dp_message(m, i));

  /* The PLC cycle. */
  static uint8_t in[MAX_SLAVES][MAX_DATA], out[MAX_SLAVES][MAX_DATA];
  const long cycles = (long)(seconds * 100);
  for (long c = 1; c <= cycles; ++c) {
    ((device_fn)WORD(table, 72))(0); /* IODrvFctStartReadInputs */
    for (int i = 0; i < slave_count; ++i)
      if (slaves[i].in_bits != 0)
        ((read_fn)WORD(table, 76))(slaves[i].in_start / 8, (int32_t)(slaves[i].in_bits / 8), in[i], 0);
    ((device_fn)WORD(table, 80))(0); /* IODrvFctDoneReadInputs */
    ((device_fn)WORD(table, 56))(0); /* IODrvFctStartWriteOutputs */
    for (int i = 0; i < slave_count; ++i) {
      for (uint32_t k = 0; k < slaves[i].out_bits / 8; ++k) out[i][k] = (uint8_t)(c + k);
      if (slaves[i].out_bits != 0)
        ((write_fn)WORD(table, 60))(slaves[i].out_start / 8, (int32_t)(slaves[i].out_bits / 8), out[i], 0);
    }
    ((device_fn)WORD(table, 64))(0); /* IODrvFctDoneWriteOutputs */
    iodrv_dp_outputs_written(m);
    sleep_ms(10);
  }

  /* Every record after one and the same bus cycle. */
  static iodrv_dp_slave_status status[128];
  uint64_t bus_cycles = 0;
  iodrv_dp_snapshot(m, status, &bus_cycles);
  iodrv_dp_cycle_stats stats;
  iodrv_dp_read_stats(m, &stats);
  iodrv_dp_stop(m);
  int exchanging = 0;
  printf("%ld PLC cycles, %llu bus cycles at %u bit/s, median %.0f us\n", cycles, (unsigned long long)bus_cycles,
         stats.baud, stats.median_ns / 1000.0);
  for (int i = 0; i < slave_count; ++i) {
    const iodrv_dp_slave_status* s = &status[i];
    if (s->state == IODRV_DP_DATA_EXCH) ++exchanging;
    printf("station %u: %s, %u data exchanges, %u timeouts, %u times lost; inputs", s->station,
           iodrv_dp_state_name(s->state), s->data_exchanges, s->timeouts, s->times_lost);
    for (uint32_t k = 0; k < slaves[i].in_bits / 8; ++k) printf(" %02x", in[i][k]);
    printf("\n");
  }
  iodrv_dp_close(m);
  return exchanging == slave_count ? 0 : 3;
}
