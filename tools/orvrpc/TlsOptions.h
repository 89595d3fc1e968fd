// --cert, --key and --ca of serve and the client commands, for tls: specs,
// with the environment variables ORVRPC_CERT, ORVRPC_KEY and ORVRPC_CA
// standing in for an option that is absent. Plain functions.
#pragma once

#include "Arguments.h"
#include "orvtransport/SocketTransporter.h"

namespace orvrpc {

// Takes the options out of arguments. --ca may be given more than once;
// ORVRPC_CA may name several files separated by ':'. The files are read
// when a tls: spec is used (a bad one is a connection error then).
orvtransport::TlsSettings TakeTlsOptions(Arguments& arguments);

// The lines of a --help text that describe them (a literal, so that the
// usage texts can be joined with it where they are defined).
#define ORVRPC_TLS_OPTIONS_USAGE                                                   \
  "--cert FILE       for tls: specs, this end's certificate chain (PEM; default\n" \
  "                  $ORVRPC_CERT)\n"                                               \
  "--key FILE        its private key (PEM, readable by its owner only; default\n"  \
  "                  $ORVRPC_KEY)\n"                                                \
  "--ca FILE         the CA certificates the peer's must chain to; repeatable\n"   \
  "                  (default $ORVRPC_CA, several separated by ':')\n"

}  // namespace orvrpc
