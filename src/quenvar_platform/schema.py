"""Stand-in for the platform's result schema helpers."""


def _get_kpi(result, kpi):
    """The value of ``kpi`` in ``result`` (keys compared without regard to case), or None."""
    if not isinstance(result, dict):
        return None
    if kpi in result:
        return result[kpi]
    wanted = str(kpi).lower()
    for key, value in result.items():
        if str(key).lower() == wanted:
            return value
    kpis = result.get("kpis")
    return _get_kpi(kpis, kpi) if isinstance(kpis, dict) else None


def extract_kpis(result, kpi_declarations):
    """KPI name -> float for every declared KPI present in ``result``, in declaration order."""
    values = {}
    for kpi in kpi_declarations or ():
        value = _get_kpi(result, kpi)
        if value is None or isinstance(value, bool):
            continue
        try:
            values[kpi] = float(value)
        except (TypeError, ValueError):
            continue
    return values
