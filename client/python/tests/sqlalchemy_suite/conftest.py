"""pytest set-up of SQLAlchemy's own dialect suite, for the kelm dialect and
for local SQLite alike (run_suite.py runs both): SQLAlchemy's test plugin,
the kelm dialect registered under its URL name, and what the suite's
provisioning needs to know of a kelm database."""

import pytest
from sqlalchemy.dialects import registry

registry.register("kelm", "kelm.sqlalchemy", "KelmDialect")
pytest.register_assert_rewrite("sqlalchemy.testing.assertions")

from sqlalchemy.testing import provision  # noqa: E402
from sqlalchemy.testing.plugin.pytestplugin import *  # noqa: E402,F401,F403


@provision.temp_table_keyword_args.for_db("kelm")
def _kelm_temp_table_keyword_args(cfg, eng):
    return {"prefixes": ["TEMPORARY"]}


@provision.generate_driver_url.for_db("kelm")
def _kelm_driver_url(url, driver, query_str):
    # "kelm://" names the one driver there is.
    return url if driver == "kelm" else None
