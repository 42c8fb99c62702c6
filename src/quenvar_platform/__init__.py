"""quenvar platform: the engineering digital-twin core for vehicles.

The deliverables are C++ extension modules under ``core``, ``agent_tools`` and
``llm``. The plain Python modules beside them (``core.paths``, ``core.solver``,
``schema``, ``ui``, ...) are small stand-ins for sibling modules of the
platform that live outside this delivery.
"""
