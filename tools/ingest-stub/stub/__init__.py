"""The ingest stand-in behind tools/ingest-stub/ingest_stub.py, one job per module:

  reports.py    JUnit XML and Allure NDJSON into results with their case keys
  service.py    the ingest API proper: checks, matching, counting, idempotency, answers
  faults.py     the fault script: what the next requests get instead of an answer
  requestlog.py the request records (memory and --log file)
  state.py      what the listeners share: the service, the script, the log, activity
  front.py      the HTTP front: routing, bodies, control endpoints, answers

Standard library only.
"""
