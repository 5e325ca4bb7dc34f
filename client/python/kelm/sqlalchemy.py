"""The SQLAlchemy dialect of Kelm Server: SQLite's SQL over the kelm client.

    from sqlalchemy import create_engine
    engine = create_engine("kelm://alice:secret@127.0.0.1:12069/shop.db")

The package registers it as the ``sqlalchemy.dialects`` entry point
``kelm``; where the package is not installed,
``sqlalchemy.dialects.registry.register("kelm", "kelm.sqlalchemy",
"KelmDialect")`` does the same. The URL names the server (host and port,
12069 when left out), the user and password of a grant, and the database
file as the server's configuration names it. Query arguments: ``batch``
(rows per FETCH), ``compress`` (gzip request payloads), ``timeout``
(seconds per send or receive) and ``host``, a comma list of servers tried in
order (kelm.connect()'s host; a URL's own host takes one server only):
``kelm://alice:secret@/shop.db?host=db1:12069,db2:12069``; ``connect_args``
passes any argument of kelm.connect().

Everything SQL (the compiler, the types, reflection through PRAGMAs) is
SQLAlchemy's SQLite dialect, since the server runs SQLite; the connection is
the kelm client's. The client's ``autocommit`` carries the isolation level
AUTOCOMMIT, and its own transaction handling the others ("SERIALIZABLE",
"READ UNCOMMITTED" as PRAGMA read_uncommitted sets them). The dialect needs
the server's extension (typed values and bound parameters): a connection to
a server without it is refused.

Needs SQLAlchemy 1.4 or later; kelm itself does not.
"""

import re

from sqlalchemy.dialects.sqlite.base import SQLiteDialect

import kelm


class KelmDialect(SQLiteDialect):
    """SQLite's dialect with the kelm client as its DB-API driver."""

    driver = "kelm"
    supports_statement_cache = True
    default_paramstyle = "qmark"
    # Column names arrive as str.
    description_encoding = None

    _isolation_lookup = SQLiteDialect._isolation_lookup.union({"AUTOCOMMIT": None})

    def __init__(self, **kwargs):
        # SQLite's dialect reads the library's version from the DB-API
        # module here; the version that counts is the server's, read in
        # initialize().
        dbapi = kwargs.pop("dbapi", None)
        super().__init__(**kwargs)
        self.dbapi = dbapi

    @classmethod
    def dbapi(cls):
        return kelm

    @classmethod
    def import_dbapi(cls):
        return kelm

    def create_connect_args(self, url):
        options = {
            "host": url.host or "127.0.0.1",
            "port": url.port or kelm.DEFAULT_PORT,
            "user": url.username or "",
            "password": url.password or "",
            "database": url.database or "",
        }
        for key, kind in (("batch", int), ("timeout", float)):
            if key in url.query:
                options[key] = kind(url.query[key])
        if "compress" in url.query:
            options["compress"] = url.query["compress"].lower() in ("1", "true", "yes", "on")
        for key in ("host", "tls", "tls_ca"):
            if key in url.query:
                options[key] = url.query[key]
        return [], options

    def connect(self, *cargs, **cparams):
        connection = super().connect(*cargs, **cparams)
        if not connection.typed:
            connection.close()
            raise kelm.NotSupportedError(
                "the server at %s:%s does not offer the protocol's extension (typed values "
                "and parameters), which the SQLAlchemy dialect needs"
                % (cparams.get("host"), cparams.get("port")))
        return connection

    def _get_server_version_info(self, connection):
        version = connection.exec_driver_sql("SELECT sqlite_version()").scalar()
        return tuple(int(part) for part in re.findall(r"\d+", version)[:3])

    def initialize(self, connection):
        super().initialize(connection)
        # What SQLite's dialect decides from the library's version, from
        # the server's.
        version = self.server_version_info
        self._broken_dotted_colnames = version < (3, 10, 0)
        self.supports_default_values = version >= (3, 3, 8)
        self.supports_cast = version >= (3, 2, 3)
        self.supports_multivalues_insert = version >= (3, 7, 11)
        self._broken_fk_pragma_quotes = version < (3, 6, 14)

    def set_isolation_level(self, connection, level):
        dbapi_connection = getattr(connection, "dbapi_connection", connection)
        if level == "AUTOCOMMIT":
            dbapi_connection.autocommit = True
        else:
            dbapi_connection.autocommit = False
            super().set_isolation_level(dbapi_connection, level)

    def is_disconnect(self, e, connection, cursor):
        # The client's own failures of the connection carry negative codes.
        if isinstance(e, kelm.Error) and e.code is not None and e.code < 0:
            return True
        return super().is_disconnect(e, connection, cursor)


dialect = KelmDialect
