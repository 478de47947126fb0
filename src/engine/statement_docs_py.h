// The docstrings of the methods both engine classes have for opening an
// engine and running statements. The bodies behind them are the same
// operations, so the texts are too: each is joined (base/joined_text.h) from
// its text signature, what the method does, the face's words for what a call
// gives back (kReturnsDoc), its result, its errors and the face's words for
// them (kErrorsDoc), so the two classes' texts differ only where the faces
// do. The faces: AsyncFace (engine/engine_face_py.h) and BlockingFace
// (blocking/blocking_engine_py.h).
#pragma once

#include "base/joined_text.h"

namespace kestrune::statement_docs {

// ---- Opening an engine ------------------------------------------------------------

inline constexpr char kEngineResult[] = "el engine.\n";

inline constexpr char kConnectSignature[] = "connect(credentials, options=None)\n--\n\n";
inline constexpr char kConnectWhat[] =
    "Crea un engine para `credentials` con `options` (None: las de defecto).\n"
    "No abre conexiones: su pool las abre al usarlas.\n";
inline constexpr char kConnectErrors[] =
    "Levanta `TypeError` si un argumento no es de su clase; los errores de\n"
    "conexion (`ConnectError`) llegan con la primera sentencia.";

inline constexpr char kFromEnvSignature[] = "from_env(client_code, environment=None, options=None)\n--\n\n";
inline constexpr char kFromEnvWhat[] =
    "Lee las credenciales de `DB_SYSTEM_<CLIENTE>_<ENTORNO>` y sus pares (como\n"
    "`Credentials.from_env`) y crea el engine como `connect`.\n";
inline constexpr char kFromEnvErrors[] = "Levanta `ConfigurationError` si falta alguna variable.";

// ---- Statements ---------------------------------------------------------------------

inline constexpr char kExecuteSignature[] = "execute($self, sql, params=None, *, timeout=None)\n--\n\n";
inline constexpr char kFetchAllSignature[] = "fetch_all($self, sql, params=None, *, timeout=None)\n--\n\n";
inline constexpr char kFetchOneSignature[] = "fetch_one($self, sql, params=None, *, timeout=None)\n--\n\n";
inline constexpr char kFetchValueSignature[] =
    "fetch_value($self, sql, params=None, *, timeout=None)\n--\n\n";
inline constexpr char kFetchColumnSignature[] =
    "fetch_column($self, sql, params=None, *, timeout=None)\n--\n\n";

inline constexpr char kExecuteWhat[] = "Ejecuta `sql` con `params` (los valores de sus `?`, en orden).\n";
// Every fetch method reads the whole result, the first row's too.
inline constexpr char kFetchWhat[] = "Ejecuta `sql` con `params` como `execute` y lee todo el resultado.\n";

inline constexpr char kExecuteResult[] = "las filas afectadas segun el driver (-1 si no da la cuenta).\n";
inline constexpr char kFetchAllResult[] = "la lista de filas, cada una un dict de columna a valor.\n";
inline constexpr char kFetchOneResult[] = "la primera fila (un dict), o None si no hay filas.\n";
inline constexpr char kFetchValueResult[] = "el valor de la primera columna de la primera fila, o None.\n";
inline constexpr char kFetchColumnResult[] = "la lista de los valores de la primera columna.\n";

// The face's kErrorsDoc ends the sentence.
inline constexpr char kStatementErrors[] =
    "Levanta `ParameterError` o `TypeError` por `params`, `QueryError` (o la\n"
    "subclase de su SQLSTATE) o `ConnectError` si falla";

// ---- The texts, for the face of each class ------------------------------------------

template <class Face>
inline constexpr auto kConnect = join_text(kConnectSignature, kConnectWhat, Face::kReturnsDoc, kEngineResult,
                                           kConnectErrors);
template <class Face>
inline constexpr auto kFromEnv = join_text(kFromEnvSignature, kFromEnvWhat, Face::kReturnsDoc, kEngineResult,
                                           kFromEnvErrors);
template <class Face>
inline constexpr auto kExecute = join_text(kExecuteSignature, kExecuteWhat, Face::kReturnsDoc, kExecuteResult,
                                           kStatementErrors, Face::kErrorsDoc);
template <class Face>
inline constexpr auto kFetchAll = join_text(kFetchAllSignature, kFetchWhat, Face::kReturnsDoc,
                                            kFetchAllResult, kStatementErrors, Face::kErrorsDoc);
template <class Face>
inline constexpr auto kFetchOne = join_text(kFetchOneSignature, kFetchWhat, Face::kReturnsDoc,
                                            kFetchOneResult, kStatementErrors, Face::kErrorsDoc);
template <class Face>
inline constexpr auto kFetchValue = join_text(kFetchValueSignature, kFetchWhat, Face::kReturnsDoc,
                                              kFetchValueResult, kStatementErrors, Face::kErrorsDoc);
template <class Face>
inline constexpr auto kFetchColumn = join_text(kFetchColumnSignature, kFetchWhat, Face::kReturnsDoc,
                                               kFetchColumnResult, kStatementErrors, Face::kErrorsDoc);

}  // namespace kestrune::statement_docs
