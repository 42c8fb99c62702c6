"""Stand-in for the platform's agent context."""


class AgentContext:
    def __init__(self, platform=None, vname=None):
        self.platform = platform
        self.vname = vname
        self.last_aero_result = None
        self.last_dyn_result = None
