/* iodrv_dp.h: the DP master for a Linux host that loads halvex itself.

   The host loads halvex, configures it (IODrvFctStartConfigureIONet, one
   IODrvFctConfigureModule per slave, IODrvFctDoneConfigureIONet,
   IODrvFctConfigureDevice) and asks IODrvFctGetIORange for the process
   area's address. It opens the master on that address and a serial line,
   and starts the master's thread. From then on every PLC cycle goes through
   halvex as before (IODrvFctReadInputs, IODrvFctWriteOutputs); after writing
   outputs the host calls iodrv_dp_outputs_written. The master exchanges
   each slave's data on the line and writes the slave's status into its
   record's abReserved; iodrv_dp_snapshot and iodrv_dp_read_slave give the
   host a copy of it taken after one bus cycle, whole, while the thread runs.

   Every function that can fail returns IODRV_DP_OK (0) or a negative
   IODRV_DP_E* code; where it takes an error buffer, the reason as text.
   Link with -liodrv-dp (and -lpthread). Linux only. */
#ifndef IODRV_DP_H
#define IODRV_DP_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define IODRV_DP_API __attribute__((visibility("default")))
#else
#define IODRV_DP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  IODRV_DP_OK = 0,
  IODRV_DP_EARG = -1,    /* a null pointer, an option out of range, a record number out of range */
  IODRV_DP_ELINE = -2,   /* the line description does not parse, or the port cannot be opened or set up */
  IODRV_DP_EAREA = -3,   /* the area's baud rate code has no bus timing and the description names no rate */
  IODRV_DP_ETHREAD = -4, /* the master thread cannot be made */
  IODRV_DP_ESTATE = -5   /* running already (iodrv_dp_run), or not running (iodrv_dp_stop) */
};

/* A slave's state, the first status octet (dp::SlaveState). */
enum {
  IODRV_DP_UNUSED = 0,      /* the record is not in use */
  IODRV_DP_NOT_STARTED = 1, /* the record cannot be served: not_started says why */
  IODRV_DP_WAIT_DIAG = 2,   /* Slave_Diag until the slave is ready for parameters */
  IODRV_DP_SET_PRM = 3,
  IODRV_DP_CHK_CFG = 4,
  IODRV_DP_CHECK_DIAG = 5,
  IODRV_DP_DATA_EXCH = 6
};

typedef struct iodrv_dp_options {
  /* Bus timing in bit times; -1: the area's (or the baud rate's default). */
  int tsl, max_tsdr, tqui, retry_limit;
  /* 0: the thread keeps the caller's scheduling; 1..99: SCHED_FIFO at that
     priority, or the normal priority with a message where not permitted. */
  int rt_priority;
  /* A bus cycle starts no sooner than this after the one before; 0: back to back. */
  uint32_t min_cycle_us;
} iodrv_dp_options;

/* One record's status, as the master wrote it into abReserved. */
typedef struct iodrv_dp_slave_status {
  uint8_t in_use;      /* the record's ucInUse (0xFF: configured) */
  uint8_t station;     /* its ucTag */
  uint8_t state;       /* IODRV_DP_* */
  uint8_t not_started; /* why a record is not started (dp::NotStarted), else 0 */
  uint8_t diag[6];     /* the last Slave_Diag's six standard octets */
  uint8_t ext_diag_length;
  uint8_t live; /* 1: answered the FDL status request at start-up */
  uint32_t requests, retries, timeouts, frame_errors, times_lost, data_exchanges;
  uint32_t cycle_bits; /* the last bus cycle, bit times */
} iodrv_dp_slave_status;

typedef struct iodrv_dp_cycle_stats {
  uint64_t bus_cycles; /* since iodrv_dp_open */
  uint64_t measured;   /* bus cycles the quantiles and worst are of */
  uint32_t baud;
  uint64_t last_ns, median_ns, p99_ns, worst_ns; /* wall time of a bus cycle; quantiles within 1.6 % */
  uint64_t last_bits;                            /* the last bus cycle in bit times of the line's clock */
  uint64_t thread_cpu_ns;                        /* the master thread's CPU time since iodrv_dp_run */
  int operating;                                 /* 1: Global_Control has said Operate */
} iodrv_dp_cycle_stats;

typedef struct iodrv_dp_master iodrv_dp_master;

IODRV_DP_API void iodrv_dp_default_options(iodrv_dp_options* options);

/* Opens the line and starts the master on the area: reads the records, polls
   the live list (this takes up to 126 slot times). `line`:
   "DEVICE[,baud=N][,rs485=auto|kernel|adapter][,latency=US]", DEVICE a path or
   "fd:N" (a descriptor the master takes over and closes at iodrv_dp_close);
   without baud= the rate is the area's baud rate code's. options may
   be null (the defaults). On success *out is the master, not yet running. */
IODRV_DP_API int iodrv_dp_open(void* area, const char* line, const iodrv_dp_options* options, iodrv_dp_master** out,
                               char* error, size_t error_size);
/* Starts the master thread. */
IODRV_DP_API int iodrv_dp_run(iodrv_dp_master* m, char* error, size_t error_size);
/* The host has written outputs (Global_Control goes from Clear_Data to Operate). */
IODRV_DP_API void iodrv_dp_outputs_written(iodrv_dp_master* m);
/* The bus cycle's quantiles and worst (iodrv_dp_read_stats) count again from
   the master's next bus cycle on, e.g. once every slave exchanges data. */
IODRV_DP_API void iodrv_dp_restart_stats(iodrv_dp_master* m);
/* Ends the thread after its current bus cycle. */
IODRV_DP_API int iodrv_dp_stop(iodrv_dp_master* m);
/* Stops the thread if it runs, closes the line, frees the master. */
IODRV_DP_API void iodrv_dp_close(iodrv_dp_master* m);

/* Record `record` (0..127) after one bus cycle; *bus_cycles (may be null)
   the count of bus cycles it was taken after. */
IODRV_DP_API int iodrv_dp_read_slave(const iodrv_dp_master* m, int record, iodrv_dp_slave_status* out,
                                     uint64_t* bus_cycles);
/* Every record (an array of 128) after one and the same bus cycle. */
IODRV_DP_API int iodrv_dp_snapshot(const iodrv_dp_master* m, iodrv_dp_slave_status* records, uint64_t* bus_cycles);
IODRV_DP_API int iodrv_dp_read_stats(const iodrv_dp_master* m, iodrv_dp_cycle_stats* out);

/* What start-up reported (timing the net cannot meet, records not started),
   the line's description and the thread's priority, one message each. The
   text stays valid until iodrv_dp_close. */
IODRV_DP_API size_t iodrv_dp_message_count(const iodrv_dp_master* m);
IODRV_DP_API const char* iodrv_dp_message(const iodrv_dp_master* m, size_t index);

/* "data exchange", "Set_Prm", ... for a state; "?" for another value. */
IODRV_DP_API const char* iodrv_dp_state_name(int state);

#ifdef __cplusplus
}
#endif

#endif
