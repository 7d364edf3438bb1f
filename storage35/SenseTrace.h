#pragma once
// QELP_TRACE_IWM_SENSE: the IWM and the Sony drives print their mode
// changes, sense answers and strobes straight to standard error when the
// variable is defined (any value). Looked up once per process.

bool iwmSenseTraceOn();
