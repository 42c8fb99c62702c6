"""Language models through one client interface: an Ollama server and an
OpenAI-compatible endpoint, here both played by a scripted model on loopback."""

import socket

TITLE = "Language models: the Ollama client and the OpenAI-compatible client"

_TOOL = {"type": "function", "function": {
    "name": "run_aero", "description": "Run the aerodynamics solver on the product.",
    "parameters": {"type": "object", "properties": {"speed_kmh": {"type": "number"}, "yaw_deg": {"type": "number"}}}}}


def _closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _walk(ctx, client):
    console = ctx.console
    console.print(f"  [bold]{type(client).__name__}[/] at {client.host}")
    console.print(f"    models served: {', '.join(client.list_models())}")
    client.health_check()
    console.print("    health check: reachable, serves the model, generates")
    reply = client.chat([{"role": "system", "content": "You judge vehicle results against their targets."},
                         {"role": "user", "content": "Is the aurora's drag where it should be?"}])
    console.print(f"    chat: {reply.content}")
    reply = client.chat([{"role": "user", "content": "Run the aero case at 120 km/h."}], tools=[_TOOL])
    for call in reply.tool_calls:
        arguments = ", ".join(f"{name}={value!r}" for name, value in call.arguments.items())
        console.print(f"    tool call: {call.name}({arguments})")


def run(ctx):
    from quenvar_platform.llm.config import LLMConfig
    from quenvar_platform.llm.hearthchat import LLMUnavailableError, OllamaClient
    from quenvar_platform.llm.wirechat import OpenAIClient

    llm_server = ctx.test_fake("llm_server")
    Reply, ScriptedModel = llm_server.Reply, llm_server.ScriptedModel
    script = ["Ready.",  # the health check's one-token probe
              "The aurora's Cd of 0.27 is inside its target range.",
              Reply("", [("run_aero", {"speed_kmh": 120, "yaw_deg": 0})])]
    with ScriptedModel(models=["llama3.1:8b", "qwen2.5:7b"]) as model:
        model.replies = script
        _walk(ctx, OllamaClient(LLMConfig(model="llama3.1:8b", base_url=model.url)))
        model.replies = script
        _walk(ctx, OpenAIClient(LLMConfig(model="qwen2.5:7b", base_url=f"{model.url}/v1", api_key=None)))

    ctx.console.print("  an endpoint that is down, as each client tells the user:")
    down = f"http://127.0.0.1:{_closed_port()}"
    for client in (OllamaClient(LLMConfig(model="llama3.1:8b", base_url=down)),
                   OpenAIClient(LLMConfig(model="qwen2.5:7b", base_url=down, api_key=None))):
        try:
            client.chat([{"role": "user", "content": "hi"}])
        except LLMUnavailableError as error:
            ctx.console.print(f"  {error}", style="yellow", markup=False)
