// Real telegrams written out by hand as they go on the wire, each frame
// check sequence summed by hand (DA..last data octet, modulo 256). Master 2,
// slave 5, ident 0x1234 throughout.
#pragma once

#include <cstdint>
#include <vector>

namespace dp_test {

using Bytes = std::vector<std::uint8_t>;

struct HandTelegram {
  const char* what;
  Bytes bytes;
};

// FDL status request: SD1, FC 0x49 (request, function 9, no frame count).
inline const Bytes FDL_STATUS_REQ = {0x10, 0x05, 0x02, 0x49, 0x50, 0x16};
// Its answer from a slave: FC 0x00 (OK, station type slave).
inline const Bytes FDL_STATUS_RES = {0x10, 0x02, 0x05, 0x00, 0x07, 0x16};
// Slave_Diag request, the first to the station: SRD_high FCB=1 FCV=0 (0x6D),
// DA/SA with bit 7, DSAP 60, SSAP 62.
inline const Bytes DIAG_REQ = {0x68, 0x05, 0x05, 0x68, 0x85, 0x82, 0x6D, 0x3C, 0x3E, 0xEE, 0x16};
// Slave_Diag answer without extended diagnosis: 2 SAP octets + 6 = exactly
// 8 octets, so SD3. Station_Not_Ready; Prm_Req and the fixed bit; no
// master; ident 0x1234. FC DL; SAPs swapped (DSAP 62, SSAP 60).
inline const Bytes DIAG_RES_SD3 = {0xA2, 0x82, 0x85, 0x08, 0x3E, 0x3C, 0x02, 0x05, 0x00, 0xFF, 0x12, 0x34, 0xD5, 0x16};
// The same unit as another station may send it, as SD2.
inline const Bytes DIAG_RES_SD2 = {0x68, 0x0B, 0x0B, 0x68, 0x82, 0x85, 0x08, 0x3E, 0x3C,
                                   0x02, 0x05, 0x00, 0xFF, 0x12, 0x34, 0xD5, 0x16};
// Slave_Diag answer with Ext_Diag, WD_On, locked to master 2, and a device
// block of 3 octets holding 0xE5 and 0xDC (an SC and an SD4 inside data).
inline const Bytes DIAG_RES_EXT = {0x68, 0x0E, 0x0E, 0x68, 0x82, 0x85, 0x08, 0x3E, 0x3C, 0x08,
                                   0x0C, 0x00, 0x02, 0x12, 0x34, 0x03, 0xE5, 0xDC, 0xA9, 0x16};
// Set_Prm: SRD_high FCV=1 FCB=0 (0x5D), DSAP 61, SSAP 62; Lock_Req|WD_On,
// WD_Fact 10 and 10, min_Tsdr 11, ident high first, group 0, user
// parameters 00 E5 16 (an SC and an ED inside data).
inline const Bytes SET_PRM_REQ = {0x68, 0x0F, 0x0F, 0x68, 0x85, 0x82, 0x5D, 0x3D, 0x3E, 0x88, 0x0A,
                                  0x0A, 0x0B, 0x12, 0x34, 0x00, 0x00, 0xE5, 0x16, 0xC7, 0x16};
// Chk_Cfg: FCB=1 FCV=1 (0x7D), DSAP 62, SSAP 62, 4 bytes in (0x13), 4 out (0x23).
inline const Bytes CHK_CFG_REQ = {0x68, 0x07, 0x07, 0x68, 0x85, 0x82, 0x7D, 0x3E, 0x3E, 0x13, 0x23, 0x36, 0x16};
// Get_Cfg: DSAP 59, no data.
inline const Bytes GET_CFG_REQ = {0x68, 0x05, 0x05, 0x68, 0x85, 0x82, 0x7D, 0x3B, 0x3E, 0xFD, 0x16};
// Data_Exchange on the default SAP: no outputs (SD1), 8 outputs (SD3), 2 (SD2).
inline const Bytes DX_REQ_SD1 = {0x10, 0x05, 0x02, 0x5D, 0x64, 0x16};
inline const Bytes DX_REQ_SD3 = {0xA2, 0x05, 0x02, 0x5D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x88, 0x16};
inline const Bytes DX_REQ_SD2 = {0x68, 0x05, 0x05, 0x68, 0x05, 0x02, 0x7D, 0xAA, 0x55, 0x83, 0x16};
// Its answer with 3 input octets, FC DL.
inline const Bytes DX_RES = {0x68, 0x06, 0x06, 0x68, 0x02, 0x05, 0x08, 0x10, 0x20, 0x30, 0x6F, 0x16};
// Global_Control Clear_Data to every slave: DA 127|0x80, SDN_high (0x46),
// DSAP 58, SSAP 62, Control_Command 0x02, Group_Select 0.
inline const Bytes GLOBAL_CONTROL_CLEAR = {0x68, 0x07, 0x07, 0x68, 0xFF, 0x82, 0x46,
                                           0x3A, 0x3E, 0x02, 0x00, 0x41, 0x16};
inline const Bytes SHORT_ACK = {0xE5};
// Token from station 2 to station 3: DA first.
inline const Bytes TOKEN = {0xDC, 0x03, 0x02};

// The longest SD2: LE 249, DA 5 SA 2 FC 0x7D and 246 octets of 0x01;
// FCS 5 + 2 + 0x7D + 246 = 0x17A -> 0x7A.
inline Bytes maximal_sd2() {
  Bytes b = {0x68, 0xF9, 0xF9, 0x68, 0x05, 0x02, 0x7D};
  b.insert(b.end(), 246, 0x01);
  b.push_back(0x7A);
  b.push_back(0x16);
  return b;
}

inline std::vector<HandTelegram> all_hand_telegrams() {
  return {{"FDL status request", FDL_STATUS_REQ},
          {"FDL status answer", FDL_STATUS_RES},
          {"Slave_Diag request", DIAG_REQ},
          {"Slave_Diag answer SD3", DIAG_RES_SD3},
          {"Slave_Diag answer as SD2", DIAG_RES_SD2},
          {"Slave_Diag answer, extended", DIAG_RES_EXT},
          {"Set_Prm", SET_PRM_REQ},
          {"Chk_Cfg", CHK_CFG_REQ},
          {"Get_Cfg", GET_CFG_REQ},
          {"Data_Exchange SD1", DX_REQ_SD1},
          {"Data_Exchange SD3", DX_REQ_SD3},
          {"Data_Exchange SD2", DX_REQ_SD2},
          {"Data_Exchange answer", DX_RES},
          {"Global_Control", GLOBAL_CONTROL_CLEAR},
          {"SC", SHORT_ACK},
          {"token", TOKEN},
          {"maximal SD2", maximal_sd2()}};
}

}  // namespace dp_test
