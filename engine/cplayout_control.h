#ifndef CPLAYOUT_CONTROL_H
#define CPLAYOUT_CONTROL_H

// Playout control values of one call (bytes, frames for K).
struct SPlayoutControl {
    unsigned P = 0;   // one capture period in bytes
    unsigned S = 0;   // band step
    unsigned K = 0;   // adjustment unit in frames
    unsigned L = 0;   // lower band edge
    unsigned H = 0;   // upper band edge
    unsigned maxPlayBytes = 0;
};

#endif
