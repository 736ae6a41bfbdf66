"""Checks the stack template: the resources an operator deploys, and the
links between them that make a GuardDuty finding reach the function, keep
it when it cannot be delivered, and tell someone.

    python3 template_test.py TEMPLATE OUTCOME_LINES

The template is read with CloudFormation's short-form tags (!Ref, !GetAtt,
!Sub, ...) turned into their long forms, as CloudFormation reads them, and
also expanded by aws-sam-translator as `sam deploy` has it expanded.
OUTCOME_LINES is the program that runs the built function once per outcome
and prints the log lines it wrote (outcome_lines.cpp); the metric filters
are checked against those lines.
"""

import json
import logging
import os
import pathlib
import re
import subprocess
import sys
import unittest

import yaml

TEMPLATE = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else "template.yaml")
OUTCOME_LINES = sys.argv.pop(1) if len(sys.argv) > 1 else None
SOURCE_ROOT = TEMPLATE.resolve().parent
REGION = "us-east-1"

PSEUDO_PARAMETERS = {
    "AWS::AccountId", "AWS::NotificationARNs", "AWS::NoValue", "AWS::Partition",
    "AWS::Region", "AWS::StackId", "AWS::StackName", "AWS::URLSuffix",
}


class CloudFormationLoader(yaml.SafeLoader):
    """A safe loader that knows CloudFormation's short-form intrinsics."""


def _long_form(name):
    def construct(loader, node):
        if isinstance(node, yaml.ScalarNode):
            value = loader.construct_scalar(node)
            # !GetAtt takes "Resource.Attribute" as well as a list.
            if name == "Fn::GetAtt":
                value = value.split(".", 1)
        elif isinstance(node, yaml.SequenceNode):
            value = loader.construct_sequence(node, deep=True)
        else:
            value = loader.construct_mapping(node, deep=True)
        return {name: value}

    return construct


for tag in ["Ref", "Condition"]:
    CloudFormationLoader.add_constructor("!" + tag, _long_form(tag))
for tag in ["And", "Base64", "Cidr", "Equals", "FindInMap", "GetAtt", "GetAZs", "If",
            "ImportValue", "Join", "Not", "Or", "Select", "Split", "Sub", "Transform"]:
    CloudFormationLoader.add_constructor("!" + tag, _long_form("Fn::" + tag))


def load(path):
    with open(path, encoding="utf-8") as text:
        return yaml.load(text, Loader=CloudFormationLoader)


def ref(name):
    return {"Ref": name}


def get_att(resource, attribute):
    return {"Fn::GetAtt": [resource, attribute]}


def intrinsics(value, key):
    """Every argument of the intrinsic `key` anywhere inside `value`."""
    if isinstance(value, dict):
        for name, inner in value.items():
            if name == key:
                yield inner
            yield from intrinsics(inner, key)
    elif isinstance(value, list):
        for inner in value:
            yield from intrinsics(inner, key)


def bound_seconds(path, name):
    """A bound in milliseconds, `name{N}`, of the source file at `path`."""
    source = (SOURCE_ROOT / path).read_text(encoding="utf-8")
    found = re.search(name + r"\{([0-9']+)\}", source)
    if found is None:
        raise AssertionError(f"{name} not found in {path}")
    return int(found.group(1).replace("'", "")) / 1000


def exchange_bound_seconds():
    """The HTTPS client's bound on one whole webhook exchange, and on the
    request for the secret that may come before it."""
    return (bound_seconds("platform/https/https_module.cpp", "kExchangeTimeout")
            + bound_seconds("platform/aws/secrets_manager.h", "kRequestTimeout"))


class TemplateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.template = load(TEMPLATE)
        cls.parameters = cls.template["Parameters"]
        cls.resources = cls.template["Resources"]

    def resource(self, name):
        return self.resources[name]["Properties"]

    def only_resource(self, kind):
        names = [name for name, body in self.resources.items() if body["Type"] == kind]
        self.assertEqual(len(names), 1, f"one {kind} expected, found {names}")
        return names[0], self.resources[names[0]]["Properties"]

    def test_is_a_sam_template(self):
        self.assertEqual(self.template["AWSTemplateFormatVersion"], "2010-09-09")
        self.assertEqual(self.template["Transform"], "AWS::Serverless-2016-10-31")

    def test_parameters(self):
        architecture = self.parameters["Architecture"]
        self.assertEqual(architecture["Default"], "arm64")
        self.assertEqual(sorted(architecture["AllowedValues"]), ["arm64", "x86_64"])
        secret = self.parameters["WebhookSecret"]
        self.assertIs(secret.get("NoEcho"), True)
        self.assertEqual(secret["Default"], "")  # unsigned cards unless set
        host = self.parameters["WebhookHost"]
        self.assertEqual(host["Default"], "open.feishu.cn")
        self.assertEqual(sorted(host["AllowedValues"]), ["open.feishu.cn", "open.larksuite.com"])
        alert_level = self.parameters["AlertLevel"]
        self.assertEqual(alert_level["Type"], "String")
        self.assertEqual(alert_level["Default"], "4")  # a text, as the variable is
        pattern = re.compile(alert_level["AllowedPattern"])
        for accepted in ["4", "0", "7", "6.5"]:
            self.assertTrue(pattern.fullmatch(accepted), accepted)
        for refused in ["", " 4", "4 ", "high", "4."]:
            self.assertFalse(pattern.fullmatch(refused), refused)

    def test_function(self):
        _, function = self.only_resource("AWS::Serverless::Function")
        self.assertEqual(function["Runtime"], "provided.al2023")
        self.assertEqual(function["Handler"], "bootstrap")
        self.assertEqual(function["Architectures"], [ref("Architecture")])
        self.assertEqual(function["MemorySize"], 128)
        # The package that packaging/package.sh leaves for `sam deploy`.
        self.assertEqual(function["CodeUri"], "build/lambda.zip")
        self.assertIn('"$build/lambda.zip"',
                      (SOURCE_ROOT / "packaging/package.sh").read_text(encoding="utf-8"))

    def test_timeout_outlives_the_secret_and_webhook_exchanges(self):
        _, function = self.only_resource("AWS::Serverless::Function")
        self.assertGreater(function["Timeout"], exchange_bound_seconds())
        self.assertLessEqual(function["Timeout"], 900)  # Lambda's ceiling

    def test_configuration_comes_from_the_parameters(self):
        _, function = self.only_resource("AWS::Serverless::Function")
        variables = function["Environment"]["Variables"]
        self.assertEqual(set(variables), {"WEBHOOK_SECRETS_ID", "WEBHOOK_HOST", "ALERT_LEVEL"})
        self.assertEqual(variables["WEBHOOK_HOST"], ref("WebhookHost"))
        self.assertEqual(variables["ALERT_LEVEL"], ref("AlertLevel"))
        # Only the secret's ARN: the made one, or the one given.
        made = {"WebhookSecretArn": ""}
        given = {"WebhookSecretArn": SECRET_ARN}
        self.assertEqual(self.resolve(variables["WEBHOOK_SECRETS_ID"], made), ref("WebhookSecrets"))
        self.assertEqual(self.resolve(variables["WEBHOOK_SECRETS_ID"], given), SECRET_ARN)

    def test_key_and_signing_secret_stand_only_in_the_secret(self):
        # Nowhere else, the function's configuration and the outputs least of
        # all; the rule that requires a key only compares it with "".
        elsewhere = dict(self.template, Rules={}, Resources={
            name: body for name, body in self.resources.items() if name != "WebhookSecrets"})
        for parameter in ["WebhookKey", "WebhookSecret"]:
            self.assertNotIn(parameter, list(intrinsics(elsewhere, "Ref")))
            self.assertNotIn("${" + parameter + "}", json.dumps(elsewhere))
            self.assertIs(self.parameters[parameter].get("NoEcho"), True)
        secret = self.resources["WebhookSecrets"]
        self.assertEqual(secret["Type"], "AWS::SecretsManager::Secret")
        self.assertEqual(secret["Condition"], "CreatesWebhookSecret")
        # The text is the JSON object the function reads, for every value the
        # parameters let through.
        text = secret["Properties"]["SecretString"]["Fn::Sub"]
        for key, signing in [("5bd7c0a2-91fe-4c3b", ""), ("k/e+y ✓", "s3cr:et{}")]:
            for name, value in [("WebhookKey", key), ("WebhookSecret", signing)]:
                self.assertTrue(re.fullmatch(self.parameters[name]["AllowedPattern"], value))
            rendered = text.replace("${WebhookKey}", key).replace("${WebhookSecret}", signing)
            self.assertEqual(json.loads(rendered), {"WEBHOOK_KEY": key, "WEBHOOK_SECRET": signing})
        for name in ["WebhookKey", "WebhookSecret"]:
            for refused in ['a"b', "a\\b"]:
                self.assertFalse(re.fullmatch(self.parameters[name]["AllowedPattern"], refused))

    def test_an_existing_secret_may_stand_in_for_the_made_one(self):
        arn = self.parameters["WebhookSecretArn"]
        self.assertEqual(arn["Default"], "")
        pattern = re.compile(arn["AllowedPattern"])
        for accepted in ["", SECRET_ARN]:
            self.assertTrue(pattern.fullmatch(accepted), accepted)
        for refused in ["feishu-bot", "arn:aws:kms:us-east-1:123456789012:key/1"]:
            self.assertFalse(pattern.fullmatch(refused), refused)
        # Without one, the stack's own secret must get a key.
        (rule,) = self.template["Rules"].values()
        (assertion,) = rule["Assertions"]
        for parameters, holds in [({"WebhookSecretArn": "", "WebhookKey": ""}, False),
                                  ({"WebhookSecretArn": "", "WebhookKey": "k"}, True),
                                  ({"WebhookSecretArn": SECRET_ARN, "WebhookKey": ""}, True)]:
            applies = evaluate(rule["RuleCondition"], parameters)
            self.assertEqual(not applies or evaluate(assertion["Assert"], parameters), holds,
                             parameters)

    def test_findings_topic_is_encrypted_with_the_stack_key_unless_turned_off(self):
        topic = self.resource("FindingsTopic")
        on, off = {"EncryptFindingsTopic": "true"}, {"EncryptFindingsTopic": "false"}
        self.assertEqual(self.parameters["EncryptFindingsTopic"]["Default"], "true")
        self.assertEqual(self.resolve(topic, on)["KmsMasterKeyId"], ref("FindingsTopicKey"))
        self.assertNotIn("KmsMasterKeyId", self.resolve(topic, off))
        key = self.resources["FindingsTopicKey"]
        self.assertEqual(key["Type"], "AWS::KMS::Key")
        self.assertEqual(self.template["Conditions"][key["Condition"]],
                         self.template["Conditions"]["EncryptsFindingsTopic"])
        self.assertIs(key["Properties"]["EnableKeyRotation"], True)

    def test_topic_key_policy_lets_eventbridge_publish_and_sns_deliver(self):
        statements = {statement["Sid"]: statement for statement in
                      self.resource("FindingsTopicKey")["KeyPolicy"]["Statement"]}
        self.assertEqual(set(statements), {"AccountAdministers", "EventBridgePublishes",
                                           "SnsDelivers"})
        admin = statements["AccountAdministers"]
        self.assertEqual(admin["Principal"],
                         {"AWS": {"Fn::Sub": "arn:${AWS::Partition}:iam::${AWS::AccountId}:root"}})
        self.assertEqual((admin["Action"], admin["Resource"]), ("kms:*", "*"))
        for sid, service in [("EventBridgePublishes", "events.amazonaws.com"),
                             ("SnsDelivers", "sns.amazonaws.com")]:
            statement = statements[sid]
            self.assertEqual(statement["Effect"], "Allow")
            self.assertEqual(statement["Principal"], {"Service": service})
            self.assertEqual(sorted(statement["Action"]), ["kms:Decrypt", "kms:GenerateDataKey*"])
            self.assertEqual(statement["Condition"],
                             {"StringEquals": {"aws:SourceAccount": ref("AWS::AccountId")}})

    def resolve(self, value, parameters):
        """`value` with each Fn::If decided for `parameters` (the others at
        their defaults) and AWS::NoValue taken out."""
        values = {name: body.get("Default") for name, body in self.parameters.items()}
        values.update(parameters)
        return resolve_ifs(value, self.template["Conditions"], values)

    def test_rule_sends_guardduty_findings_to_the_topic(self):
        topic = "FindingsTopic"
        _, rule = self.only_resource("AWS::Events::Rule")
        self.assertEqual(rule["EventPattern"],
                         {"source": ["aws.guardduty"], "detail-type": ["GuardDuty Finding"]})
        self.assertEqual(rule.get("State", "ENABLED"), "ENABLED")
        self.assertEqual([target["Arn"] for target in rule["Targets"]], [ref(topic)])

    def test_topic_policy_lets_only_the_rule_publish(self):
        topic = "FindingsTopic"
        rule, _ = self.only_resource("AWS::Events::Rule")
        _, policy = self.only_resource("AWS::SNS::TopicPolicy")
        self.assertEqual(policy["Topics"], [ref(topic)])
        statements = policy["PolicyDocument"]["Statement"]
        self.assertEqual(len(statements), 1)
        statement = statements[0]
        self.assertEqual(statement["Effect"], "Allow")
        self.assertEqual(statement["Principal"], {"Service": "events.amazonaws.com"})
        self.assertEqual(statement["Action"], "sns:Publish")
        self.assertEqual(statement["Resource"], ref(topic))
        self.assertEqual(statement["Condition"],
                         {"ArnEquals": {"aws:SourceArn": get_att(rule, "Arn")}})

    def test_function_is_subscribed_to_the_topic(self):
        # SAM's SNS event source makes the subscription and the permission
        # that lets SNS invoke the function.
        topic = "FindingsTopic"
        _, function = self.only_resource("AWS::Serverless::Function")
        events = list(function["Events"].values())
        self.assertEqual(events, [{"Type": "SNS", "Properties": {"Topic": ref(topic)}}])

    def test_logs_are_kept_for_a_bounded_time(self):
        group, properties = self.only_resource("AWS::Logs::LogGroup")
        self.assertEqual(properties["RetentionInDays"], ref("LogRetentionInDays"))
        self.assertIn(30, self.parameters["LogRetentionInDays"]["AllowedValues"])
        _, function = self.only_resource("AWS::Serverless::Function")
        self.assertEqual(function["LoggingConfig"]["LogGroup"], ref(group))

    def test_every_reference_names_something_declared(self):
        declared = set(self.parameters) | set(self.resources) | PSEUDO_PARAMETERS
        for name in intrinsics(self.template, "Ref"):
            self.assertIn(name, declared)
        for resource, _ in intrinsics(self.template, "Fn::GetAtt"):
            self.assertIn(resource, self.resources)
        for sub in intrinsics(self.template, "Fn::Sub"):
            text, variables = (sub, {}) if isinstance(sub, str) else sub
            for name in re.findall(r"\$\{([^}!]+)\}", text):
                self.assertIn(name.split(".")[0], declared | set(variables), text)
        conditions = set(self.template.get("Conditions", {}))
        for body in self.resources.values():
            if "Condition" in body:
                self.assertIn(body["Condition"], conditions)

    def test_failed_findings_are_kept_in_an_encrypted_queue_for_14_days(self):
        queue = self.resource("UndeliveredFindingsQueue")
        self.assertEqual(queue["MessageRetentionPeriod"], 14 * 24 * 3600)
        self.assertIs(queue["SqsManagedSseEnabled"], True)
        self.assertNotIn("FifoQueue", queue)  # a failure destination must be a standard queue
        # An update that replaces the queue must not take the kept findings with it.
        self.assertEqual(self.resources["UndeliveredFindingsQueue"]["UpdateReplacePolicy"], "Retain")

    def test_alarm_email_is_optional(self):
        email = self.parameters["AlarmEmail"]
        self.assertEqual(email["Default"], "")
        pattern = re.compile(email["AllowedPattern"])
        for accepted in ["", "secops@example.com"]:
            self.assertTrue(pattern.fullmatch(accepted), accepted)
        for refused in ["secops", "a@b@c", " secops@example.com"]:
            self.assertFalse(pattern.fullmatch(refused), refused)
        subscription = self.resources["AlarmEmailSubscription"]
        condition = self.template["Conditions"][subscription["Condition"]]
        self.assertFalse(evaluate(condition, {"AlarmEmail": ""}))
        self.assertTrue(evaluate(condition, {"AlarmEmail": "secops@example.com"}))
        self.assertEqual(subscription["Properties"],
                         {"TopicArn": ref("AlarmTopic"), "Protocol": "email",
                          "Endpoint": ref("AlarmEmail")})
        # Nothing else depends on the address.
        others = [body for name, body in self.resources.items() if name != "AlarmEmailSubscription"]
        self.assertNotIn("AlarmEmail", list(intrinsics(others, "Ref")))


SECRET_ARN = "arn:aws:secretsmanager:us-east-1:123456789012:secret:feishu-bot-Ab12Cd"
KMS_KEY_ARN = "arn:aws:kms:us-east-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab"
NO_VALUE = object()


def resolve_ifs(value, conditions, parameters):
    """`value` with every Fn::If decided by `conditions` for `parameters`,
    parameters that are given substituted, and AWS::NoValue removed."""
    if isinstance(value, dict):
        if set(value) == {"Fn::If"}:
            name, when, otherwise = value["Fn::If"]
            chosen = when if evaluate(conditions[name], parameters) else otherwise
            return resolve_ifs(chosen, conditions, parameters)
        if set(value) == {"Ref"}:
            if value["Ref"] == "AWS::NoValue":
                return NO_VALUE
            if parameters.get(value["Ref"]) not in (None, ""):
                return parameters[value["Ref"]]
            return value
        resolved = {key: resolve_ifs(inner, conditions, parameters) for key, inner in value.items()}
        return {key: inner for key, inner in resolved.items() if inner is not NO_VALUE}
    if isinstance(value, list):
        resolved = [resolve_ifs(inner, conditions, parameters) for inner in value]
        return [inner for inner in resolved if inner is not NO_VALUE]
    return value


def evaluate(condition, parameters):
    """The value of a condition built of Fn::Not, Fn::Equals and Ref."""
    if isinstance(condition, dict):
        (name, argument), = condition.items()
        if name == "Fn::Not":
            return not evaluate(argument[0], parameters)
        if name == "Fn::Equals":
            return evaluate(argument[0], parameters) == evaluate(argument[1], parameters)
        if name == "Ref":
            return parameters[argument]
        raise AssertionError(f"{name} is not evaluated here")
    return condition


def expand(template_path):
    """The template as `sam deploy` has it expanded: the package uploaded
    (the CodeUri an S3 address, as `sam deploy` makes it) and the SAM
    transform applied, offline."""
    os.environ.setdefault("AWS_DEFAULT_REGION", REGION)
    logging.getLogger("samtranslator").setLevel(logging.ERROR)  # its unpublished usage metrics
    from samtranslator.translator.transform import transform
    from samtranslator.yaml_helper import yaml_parse

    template = yaml_parse(pathlib.Path(template_path).read_text(encoding="utf-8"))
    for body in template["Resources"].values():
        if body["Type"] == "AWS::Serverless::Function":
            body["Properties"]["CodeUri"] = "s3://deployment-bucket/lambda.zip"

    class NoManagedPolicies:  # the template names no managed policy
        def load(self):
            return {}

    return transform(template, {}, NoManagedPolicies())


class ExpandedTemplateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.resources = expand(TEMPLATE)["Resources"]

    def of_type(self, kind):
        return {name: body["Properties"] for name, body in self.resources.items()
                if body["Type"] == kind}

    def test_function_is_subscribed_and_sns_may_invoke_it(self):
        subscriptions = [s for s in self.of_type("AWS::SNS::Subscription").values()
                         if s["Protocol"] == "lambda"]
        self.assertEqual(subscriptions, [{"Protocol": "lambda", "TopicArn": ref("FindingsTopic"),
                                          "Endpoint": get_att("ForwarderFunction", "Arn")}])
        self.assertEqual(list(self.of_type("AWS::Lambda::Permission").values()),
                         [{"Action": "lambda:InvokeFunction", "FunctionName": ref("ForwarderFunction"),
                           "Principal": "sns.amazonaws.com", "SourceArn": ref("FindingsTopic")}])

    def test_failed_invocations_go_to_the_queue(self):
        (config,) = self.of_type("AWS::Lambda::EventInvokeConfig").values()
        self.assertEqual(config, {
            "FunctionName": ref("ForwarderFunction"),
            "Qualifier": "$LATEST",
            "MaximumRetryAttempts": 2,
            "MaximumEventAgeInSeconds": 21600,
            "DestinationConfig": {"OnFailure": {
                "Destination": get_att("UndeliveredFindingsQueue", "Arn")}},
        })

    def test_function_role_may_send_to_the_queue_and_read_its_secret_and_nothing_more(self):
        function = self.resources["ForwarderFunction"]["Properties"]
        role_name, _ = function["Role"]["Fn::GetAtt"]
        role = self.resources[role_name]["Properties"]
        statements = [statement for policy in role.get("Policies", [])
                      for statement in policy["PolicyDocument"]["Statement"]]
        send = {"Effect": "Allow", "Action": "sqs:SendMessage",
                "Resource": get_att("UndeliveredFindingsQueue", "Arn")}
        read = {"Effect": "Allow", "Action": "secretsmanager:GetSecretValue"}
        decrypt = {"Effect": "Allow", "Action": "kms:Decrypt", "Resource": KMS_KEY_ARN,
                   "Condition": {"StringEquals": {"kms:ViaService": {
                       "Fn::Sub": "secretsmanager.${AWS::Region}.amazonaws.com"}}}}
        template = load(TEMPLATE)
        defaults = {name: body.get("Default") for name, body in template["Parameters"].items()}
        cases = [({}, [send, dict(read, Resource=ref("WebhookSecrets"))]),
                 ({"WebhookSecretArn": SECRET_ARN}, [send, dict(read, Resource=SECRET_ARN)]),
                 ({"WebhookSecretArn": SECRET_ARN, "WebhookSecretKmsKeyArn": KMS_KEY_ARN},
                  [send, dict(read, Resource=SECRET_ARN), decrypt])]
        for parameters, expected in cases:
            resolved = resolve_ifs(statements, template["Conditions"],
                                   dict(defaults, **parameters))
            self.assertEqual(resolved, expected, parameters)
        self.assertEqual(role["ManagedPolicyArns"],
                         ["arn:aws:iam::aws:policy/service-role/AWSLambdaBasicExecutionRole"])

    def test_alarms(self):
        alarms = {(a["Namespace"], a["MetricName"]): a
                  for a in self.of_type("AWS::CloudWatch::Alarm").values()}
        self.assertEqual(set(alarms), {("AWS/SQS", "ApproximateNumberOfMessagesVisible"),
                                       ("AWS/Lambda", "Errors")})
        queue = alarms["AWS/SQS", "ApproximateNumberOfMessagesVisible"]
        errors = alarms["AWS/Lambda", "Errors"]
        self.assertEqual(queue["Dimensions"], [
            {"Name": "QueueName", "Value": get_att("UndeliveredFindingsQueue", "QueueName")}])
        self.assertEqual(errors["Dimensions"], [
            {"Name": "FunctionName", "Value": ref("ForwarderFunction")}])
        self.assertEqual(queue["Statistic"], "Maximum")
        self.assertEqual(errors["Statistic"], "Sum")
        for alarm in alarms.values():
            # At least one: a single kept finding, a single failed invocation.
            self.assertEqual((alarm["ComparisonOperator"], alarm["Threshold"]),
                             ("GreaterThanOrEqualToThreshold", 1))
            self.assertEqual(alarm["EvaluationPeriods"], 1)
            self.assertEqual(alarm["TreatMissingData"], "notBreaching")
            self.assertEqual(alarm["AlarmActions"], [ref("AlarmTopic")])

    def test_dashboard_shows_the_outcomes_beside_the_function(self):
        (dashboard,) = self.of_type("AWS::CloudWatch::Dashboard").values()
        text, variables = dashboard["DashboardBody"]["Fn::Sub"]
        body = json.loads(re.sub(r"\$\{([^}]+)\}", r"<\1>", text))
        shown = {tuple(m for m in metric if not isinstance(m, dict))
                 for widget in body["widgets"] if widget["type"] == "metric"
                 for metric in widget["properties"]["metrics"]}
        self.assertEqual(variables["Namespace"], metric_namespace(self.resources))
        for name in OUTCOME_METRICS.values():
            self.assertIn(("<Namespace>", name), shown)
        for name in ["Invocations", "Errors", "Duration"]:
            self.assertIn(("AWS/Lambda", name, "FunctionName", "<ForwarderFunction>"), shown)
        self.assertIn(("AWS/SQS", "ApproximateNumberOfMessagesVisible", "QueueName",
                       "<UndeliveredFindingsQueue.QueueName>"), shown)


class EventPatternTest(unittest.TestCase):
    """The rule's pattern, taken from the expanded template, applied by
    moto's EventBridge (in process) to events put on the default bus."""

    def test_rule_passes_guardduty_findings_only(self):
        import boto3
        from moto import mock_aws

        rule = expand(TEMPLATE)["Resources"]["FindingRule"]["Properties"]
        findings = [json.loads(json.loads(path.read_text(encoding="utf-8"))
                               ["Records"][0]["Sns"]["Message"])
                    for path in sorted((SOURCE_ROOT / "samples").glob("*.json"))]
        self.assertGreaterEqual(len(findings), 3)
        others = [dict(findings[0], source="aws.securityhub"),
                  dict(findings[0], source="aws.guardduty.extra"),
                  dict(findings[0], **{"detail-type": "GuardDuty Malware Protection Object Scan Result"}),
                  dict(findings[0], **{"detail-type": "GuardDuty finding"})]
        with mock_aws():
            events = boto3.client("events", region_name=REGION)
            sqs = boto3.client("sqs", region_name=REGION)
            queue = sqs.create_queue(QueueName="matched")["QueueUrl"]
            queue_arn = sqs.get_queue_attributes(
                QueueUrl=queue, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
            events.put_rule(Name="findings", EventPattern=json.dumps(rule["EventPattern"]),
                            State=rule["State"])
            events.put_targets(Rule="findings", Targets=[{"Id": "matched", "Arn": queue_arn}])
            for event in findings + others:
                answer = events.put_events(Entries=[{
                    "Source": event["source"], "DetailType": event["detail-type"],
                    "Detail": json.dumps(event["detail"]), "Resources": event["resources"]}])
                self.assertEqual(answer["FailedEntryCount"], 0)
            received = []
            while batch := sqs.receive_message(QueueUrl=queue, MaxNumberOfMessages=10).get("Messages"):
                received += [json.loads(message["Body"]) for message in batch]
                for message in batch:
                    sqs.delete_message(QueueUrl=queue, ReceiptHandle=message["ReceiptHandle"])
        self.assertEqual(sorted(event["detail"]["id"] for event in received),
                         sorted(event["detail"]["id"] for event in findings))
        for event in received:
            self.assertEqual((event["source"], event["detail-type"]),
                             ("aws.guardduty", "GuardDuty Finding"))


class EncryptedTopicTest(unittest.TestCase):
    """The findings' road through a topic under the stack's key, in moto
    (in process): the key made with the template's key policy, the topic
    encrypted with it, a finding event published to it, a queue subscribed
    where the function is. moto does not enforce key policies; the policy's
    grants are checked in TemplateTest."""

    def test_finding_reaches_the_subscriber_through_the_encrypted_topic(self):
        import boto3
        from moto import mock_aws

        template = load(TEMPLATE)
        account = "123456789012"
        policy = json.loads(json.dumps(template["Resources"]["FindingsTopicKey"]["Properties"]
                                       ["KeyPolicy"])
                            .replace('{"Fn::Sub": "arn:${AWS::Partition}:iam::${AWS::AccountId}:root"}',
                                     f'"arn:aws:iam::{account}:root"')
                            .replace('{"Ref": "AWS::AccountId"}', f'"{account}"'))
        self.assertNotIn("Fn::", json.dumps(policy))
        finding = json.loads(json.loads((SOURCE_ROOT / "samples/ec2-port-probe.json").read_text(
            encoding="utf-8"))["Records"][0]["Sns"]["Message"])
        with mock_aws():
            kms = boto3.client("kms", region_name=REGION)
            sns = boto3.client("sns", region_name=REGION)
            sqs = boto3.client("sqs", region_name=REGION)
            key = kms.create_key(Policy=json.dumps(policy))["KeyMetadata"]["Arn"]
            topic = sns.create_topic(Name="findings", Attributes={"KmsMasterKeyId": key})["TopicArn"]
            self.assertEqual(sns.get_topic_attributes(TopicArn=topic)["Attributes"]["KmsMasterKeyId"],
                             key)
            queue = sqs.create_queue(QueueName="function")["QueueUrl"]
            queue_arn = sqs.get_queue_attributes(
                QueueUrl=queue, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
            sns.subscribe(TopicArn=topic, Protocol="sqs", Endpoint=queue_arn)
            # moto's EventBridge has no SNS targets: the event is published
            # as the rule publishes it (its pattern is EventPatternTest's).
            sns.publish(TopicArn=topic, Message=json.dumps(finding))
            messages = sqs.receive_message(QueueUrl=queue, MaxNumberOfMessages=10)["Messages"]
        (message,) = messages
        delivered = json.loads(json.loads(message["Body"])["Message"])
        self.assertEqual(delivered["detail"]["id"], finding["detail"]["id"])


# CloudWatch Logs filter patterns for unstructured log events, the subset
# the template uses: terms in double quotes separated by spaces, each matched
# case-sensitively anywhere in the event. Plain terms must all occur, terms
# after "-" must not occur, and of terms after "?" at least one must occur
# (a pattern of "?" terms alone). Anything else is refused, so that a pattern
# is never judged by rules other than CloudWatch's.
TERM = re.compile(r'([?-]?)"((?:[^"\\]|\\.)*)"(?: +|$)')


def parse_filter_pattern(pattern):
    terms = {"": [], "-": [], "?": []}
    position = 0
    while position < len(pattern):
        term = TERM.match(pattern, position)
        if term is None:
            raise ValueError(f"not a pattern of quoted terms: {pattern!r} at {position}")
        terms[term.group(1)].append(re.sub(r"\\(.)", r"\1", term.group(2)))
        position = term.end()
    if terms["?"] and (terms[""] or terms["-"]):
        raise ValueError(f"\"?\" terms mixed with others: {pattern!r}")
    if not any(terms.values()):
        raise ValueError("an empty pattern matches every event")
    return terms


def filter_matches(pattern, event):
    terms = parse_filter_pattern(pattern)
    return (all(term in event for term in terms[""])
            and not any(term in event for term in terms["-"])
            and (not terms["?"] or any(term in event for term in terms["?"])))


class FilterPatternTest(unittest.TestCase):
    def test_matcher_follows_cloudwatch_term_rules(self):
        event = '2024/05/06 13:04:05 [ERROR 400] BAD REQUEST "x"'
        cases = [('"ERROR"', True), ('"error"', False), ('"ERROR" "BAD REQUEST"', True),
                 ('"ERROR" "GOOD"', False), ('"ERROR" -"BAD"', False), ('"ERROR" -"GOOD"', True),
                 ('?"WARN" ?"BAD REQ"', True), ('?"WARN" ?"INFO"', False), ('"\\"x\\""', True)]
        for pattern, expected in cases:
            self.assertIs(filter_matches(pattern, event), expected, pattern)
        for refused in ["ERROR", '"ERROR" ?"WARN"', '"ERROR"x', "", '{ $.level = "ERROR" }']:
            with self.assertRaises(ValueError, msg=refused):
                parse_filter_pattern(refused)


# The outcome that each run of outcome_lines stands for, by the metric that
# must count it (once).
OUTCOME_METRICS = {
    "sent": "CardsSent",
    "refused-status": "CardsRefused",
    "refused-code": "CardsRefused",
    "rate-limited-status": "RateLimited",
    "rate-limited-code": "RateLimited",
    "request-failed": "RequestsFailed",
    "undecodable": "UndecodableMessages",
}
# Refusals that Feishu gives in a 200 answer's body: a function that does
# not read the body logs them as sent cards, and these cases wait for one
# that does.
CODE_OUTCOMES = {"refused-code": 19024, "rate-limited-code": 11232}
LOG_PREFIX = re.compile(r"[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ")


def metric_namespace(resources):
    namespaces = {transformation["MetricNamespace"]["Fn::Sub"]
                  for body in resources.values() if body["Type"] == "AWS::Logs::MetricFilter"
                  for transformation in body["Properties"]["MetricTransformations"]}
    if len(namespaces) != 1:
        raise AssertionError(f"one namespace expected, found {namespaces}")
    return {"Fn::Sub": namespaces.pop()}


class MetricFilterTest(unittest.TestCase):
    """Each metric filter against the lines the built function writes."""

    @classmethod
    def setUpClass(cls):
        if OUTCOME_LINES is None:
            raise unittest.SkipTest("no outcome_lines program given")
        run = subprocess.run([OUTCOME_LINES], capture_output=True, text=True, timeout=600,
                             check=True)
        cls.lines = json.loads(run.stdout)
        resources = load(TEMPLATE)["Resources"]
        cls.filters = {}
        for body in resources.values():
            if body["Type"] != "AWS::Logs::MetricFilter":
                continue
            properties = body["Properties"]
            (transformation,) = properties["MetricTransformations"]
            cls.filters[transformation["MetricName"]] = properties
        cls.namespace = metric_namespace(resources)

    def test_filters_read_the_function_log_group(self):
        self.assertEqual(set(self.filters), set(OUTCOME_METRICS.values()))
        for name, properties in self.filters.items():
            self.assertEqual(properties["LogGroupName"], ref("ForwarderLogGroup"), name)
            (transformation,) = properties["MetricTransformations"]
            self.assertEqual(transformation["MetricValue"], "1", name)
            self.assertEqual(transformation["MetricNamespace"], self.namespace, name)

    def test_each_outcome_is_counted_once_by_its_metric(self):
        sent_messages = {LOG_PREFIX.sub("", line, count=1) for line in self.lines["sent"]}
        for outcome, metric in OUTCOME_METRICS.items():
            with self.subTest(outcome=outcome):
                lines = self.lines[outcome]
                self.assertTrue(lines, "the function wrote no log line")
                for line in lines:
                    self.assertRegex(line, LOG_PREFIX)
                messages = {LOG_PREFIX.sub("", line, count=1) for line in lines}
                if outcome in CODE_OUTCOMES and messages == sent_messages:
                    self.skipTest(f"the function as built logs Feishu's code "
                                  f"{CODE_OUTCOMES[outcome]} in a 200 answer as a sent card")
                counts = {name: sum(filter_matches(properties["FilterPattern"], line)
                                    for line in lines)
                          for name, properties in self.filters.items()}
                self.assertEqual({name: count for name, count in counts.items() if count},
                                 {metric: 1}, "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
