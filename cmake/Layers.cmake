# The dependency graph the build holds: which of the project's libraries the
# targets of each folder may link. A folder's targets may always link the
# libraries of their own folder, and its sources may include the headers of
# every library they may link, and of what those libraries may link in turn.
# tests/layers checks every target's links and every source's includes
# against it (cmake/CheckLayers.cmake); docs/architecture.md §2 draws it.
#
# kvl_layer(FOLDER [OFFERS LIBRARY...] [LINKS LIBRARY...] [NEVER FOLDER...])
# NEVER: folders whose headers the layer's sources may not include even where
# a library it links reaches them.

# Product code, from the bottom up.
kvl_layer(platform/data OFFERS platform_data)
kvl_layer(platform/ui OFFERS platform_ui LINKS platform_data)
kvl_layer(platform/db OFFERS platform_db LINKS platform_data)
kvl_layer(platform/tls OFFERS platform_tls)
kvl_layer(platform/net OFFERS platform_net LINKS platform_data platform_tls)
# The company tables' definitions, shared by the schema and the server's row checks.
kvl_layer(tables OFFERS kvl_tables)
kvl_layer(host/crv OFFERS crv LINKS platform_data platform_ui platform_db platform_net)
kvl_layer(host/frm OFFERS frm LINKS platform_data platform_ui platform_db platform_net crv)
kvl_layer(host/desk OFFERS kvl_desk LINKS platform_data platform_ui platform_db platform_net crv frm)
kvl_layer(modules/kvl07310 OFFERS kvl07310_service kvl07310_screen LINKS platform_data platform_ui crv frm)
kvl_layer(modules/kvl07311 OFFERS kvl07311_screen LINKS platform_data platform_ui crv frm)
kvl_layer(modules/kvl07312 OFFERS kvl07312_screen LINKS platform_data platform_ui crv frm)
# The server: auth at the bottom, then rpc, then the objects; http beside
# the objects, never reaching them or the database; main.cpp wires them.
kvl_layer(appserver/auth OFFERS appserver_auth LINKS platform_data)
kvl_layer(appserver/rpc OFFERS appserver_rpc LINKS platform_data platform_db appserver_auth)
kvl_layer(appserver/objects OFFERS appserver_objects LINKS platform_data platform_db kvl_tables appserver_auth appserver_rpc)
kvl_layer(appserver/http OFFERS appserver_http LINKS platform_data platform_tls appserver_auth appserver_rpc NEVER platform/db)
kvl_layer(appserver LINKS platform_data appserver_auth appserver_rpc appserver_objects appserver_http)
kvl_layer(db OFFERS kvl_dbtools LINKS platform_data platform_db kvl_tables)
kvl_layer(users LINKS platform_data appserver_auth)
kvl_layer(ctl OFFERS kvl_ctl_core LINKS platform_data platform_net)

# Tests: the libraries each suite tests, and the shared test utilities.
kvl_layer(tests/support OFFERS kvl_testsupport kvl_uitestsupport kvl_testinputs
          LINKS platform_data platform_db platform_ui kvl_dbtools)
kvl_layer(tests/data_core LINKS platform_data kvl_testinputs)
kvl_layer(tests/data_sets LINKS platform_data)
kvl_layer(tests/ui LINKS platform_data platform_ui kvl_uitestsupport)
kvl_layer(tests/ui_grid LINKS platform_data platform_ui kvl_uitestsupport)
kvl_layer(tests/cli)
kvl_layer(tests/devrun)
kvl_layer(tests/users)
kvl_layer(tests/db LINKS platform_data platform_db kvl_dbtools)
kvl_layer(tests/net LINKS platform_data platform_db platform_net kvl_dbtools kvl_testsupport)
kvl_layer(tests/crv LINKS platform_data platform_ui platform_db crv kvl_testsupport kvl_uitestsupport)
kvl_layer(tests/frm LINKS platform_data platform_ui platform_db crv frm kvl_testsupport kvl_uitestsupport)
kvl_layer(tests/desk LINKS platform_data platform_ui platform_db crv kvl_desk kvl_testsupport)
kvl_layer(tests/bulk LINKS platform_data platform_db kvl_ctl_core kvl_dbtools kvl_testsupport)
kvl_layer(tests/rpc LINKS appserver_objects appserver_rpc)
kvl_layer(tests/cache LINKS platform_data platform_db appserver_objects appserver_rpc kvl_dbtools kvl_testsupport)
kvl_layer(tests/appserver LINKS platform_data platform_db kvl_dbtools kvl_testsupport)
kvl_layer(tests/screen OFFERS kvl_screenfixture LINKS kvl07310_screen kvl_tables kvl_testsupport kvl_uitestsupport)
kvl_layer(tests/kvl07311 LINKS platform_data platform_ui platform_db crv frm kvl07311_screen kvl_testsupport kvl_uitestsupport)
kvl_layer(tests/kvl07312 LINKS platform_data platform_ui platform_db crv frm kvl07312_screen kvl_testsupport kvl_uitestsupport)
kvl_layer(tests/reliability OFFERS kvl_reliability
          LINKS platform_data platform_db platform_net appserver_objects kvl_testsupport kvl_testinputs kvl_screenfixture)
kvl_layer(tests/tls OFFERS kvl_testpki
          LINKS platform_data platform_net kvl_testsupport kvl_screenfixture)
kvl_layer(tests/fuzz LINKS platform_data platform_net appserver_auth appserver_rpc appserver_objects appserver_http
          kvl_dbtools kvl_ctl_core kvl_testinputs)
kvl_layer(tests/e2e)
kvl_layer(tests/cluster)
kvl_layer(tests/metrics)
kvl_layer(tests/layers)
kvl_layer(tests/package)

# Benchmarks: what they measure, the benchmark header, the test utilities
# that start the real server.
kvl_layer(bench/support OFFERS kvl_benchsupport)
kvl_layer(bench/appserver LINKS appserver_objects appserver_rpc kvl_dbtools kvl_testsupport kvl_benchsupport)
kvl_layer(bench/codec LINKS platform_data kvl_benchsupport)
kvl_layer(bench/crv LINKS crv kvl_benchsupport)
kvl_layer(bench/datasets LINKS platform_data kvl_benchsupport)
kvl_layer(bench/db LINKS platform_db kvl_dbtools kvl_benchsupport)
kvl_layer(bench/desk LINKS platform_net appserver_objects kvl_dbtools kvl_testsupport kvl_screenfixture kvl_benchsupport)
kvl_layer(bench/net LINKS platform_net kvl_testsupport kvl_benchsupport)
kvl_layer(bench/rows LINKS kvl_screenfixture kvl_benchsupport)
kvl_layer(bench/screen LINKS kvl_screenfixture kvl_benchsupport)
kvl_layer(bench/ui LINKS platform_ui kvl_benchsupport)
kvl_layer(bench/bulk LINKS appserver_objects kvl_dbtools kvl_testsupport kvl_benchsupport)
kvl_layer(bench/pricing LINKS kvl_dbtools kvl_testsupport kvl_benchsupport)
kvl_layer(bench/histdesc LINKS kvl_dbtools kvl_testsupport kvl_benchsupport)
kvl_layer(bench/tls LINKS platform_net platform_db kvl_dbtools kvl_testsupport kvl_testpki kvl_benchsupport)
kvl_layer(bench/wan LINKS platform_net platform_db kvl_dbtools kvl_testsupport kvl_screenfixture kvl_benchsupport)
